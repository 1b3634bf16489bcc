// Fuzz target: one connection served by the program's own serving loop, in
// this process (tests/unit/served_connection.h), its bytes drawn from the
// input, the answers from a small web module that echoes the request.
// Nothing crashes or hangs; what goes back is whole records of version 1,
// each within 65535 bytes and padded to eight, of the four types a
// responder sends; STDOUT only for a request that then ends with
// REQUEST_COMPLETE, and no module made for a request that was not handled
// to its end; one answer at a time: from an answer's first STDOUT or STDERR
// record to its END_REQUEST, no record of another request or of the
// connection.
//
// Input: one byte for the size of each piece the peer sends, one piece per
// turn of the loop (0: all at once), then the bytes it sends.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/application.h"
#include "cgi/web_module.h"
#include "tests/support/fastcgi.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/served_connection.h"

namespace {

int modules_made = 0;

constexpr cgi::ActionItem kEcho[] = {{"echo", "/echo", [](cgi::WebModule&, cgi::Request& rq, cgi::Response& rs) {
                                         rs.set_content(std::string(rq.query()) + "|" + std::string(rq.content()));
                                       }}};

std::unique_ptr<cgi::WebModule> make_echo() {
  ++modules_made;
  return std::make_unique<cgi::WebModule>(kEcho);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t step = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  test::ServedConnection connection(&make_echo);
  modules_made = 0;
  connection.send(input, step == 0 ? input.size() : step);
  const std::string written = connection.finish();

  std::string_view rest;
  std::vector<fcgi_test::Record> records = fcgi_test::parse(written, &rest);
  fuzz::expect(rest.empty(), "the answer is whole records", input, written);
  std::map<unsigned, bool> has_stdout;
  std::optional<unsigned> answering;  // the request whose answer has begun
  int completed = 0;
  for (const fcgi_test::Record& r : records) {
    fuzz::expect(r.version == 1, "records of version 1", input, fcgi_test::describe(records));
    fuzz::expect(!answering || *answering == r.id, "one answer at a time, whole", input, fcgi_test::describe(records));
    answering.reset();
    if (r.type == fcgi_test::STDOUT || r.type == fcgi_test::STDERR) answering = r.id;
    fuzz::expect(r.content.size() <= 65535 && (r.content.size() + r.padding) % 8 == 0,
                 "records within 65535 bytes, padded to eight", input, fcgi_test::describe(records));
    switch (r.type) {
      case fcgi_test::STDOUT:
        has_stdout[r.id] = true;
        break;
      case fcgi_test::END_REQUEST:
        fuzz::expect(r.content.size() == 8, "END_REQUEST of eight bytes", input, fcgi_test::describe(records));
        if (r.content[4] == fcgi_test::REQUEST_COMPLETE) ++completed;
        else fuzz::expect(!has_stdout[r.id], "no STDOUT for a request refused", input, fcgi_test::describe(records));
        has_stdout.erase(r.id);
        break;
      case fcgi_test::GET_VALUES_RESULT:
      case fcgi_test::UNKNOWN_TYPE:
        fuzz::expect(r.id == 0, "management answers for id 0", input, fcgi_test::describe(records));
        break;
      default:
        fuzz::fail("only the four types a responder sends", input, fcgi_test::describe(records), "");
    }
  }
  fuzz::expect(has_stdout.empty(), "STDOUT only for a request that ends", input, fcgi_test::describe(records));
  fuzz::expect(modules_made <= completed, "a module only for a request handled to its end", input,
               fcgi_test::describe(records));
  return 0;
}
