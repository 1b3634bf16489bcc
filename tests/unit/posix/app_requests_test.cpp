// A whole request served inside the test process through handle_request and
// the web module the program makes, against files on a scratch drive.
//
// What a request answers is pinned by the black-box table
// (tests/blackbox/cases_*.cpp), which runs the built program through every
// carrier. What only a test in the process can show is what the serving
// code reads and writes: the request's environment, input and output as
// handed in, and nothing of the process's own (its environment here holds
// other CGI values), the body taken one byte per read and the answer
// written to the output object, so that one process can serve request after
// request as the FastCGI mode does.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "app/actions.h"
#include "cgi/application.h"
#include "cgi_fakes.h"
#include "scratch_drives.h"
#include "test_support.h"
#include "tests/blackbox/answers.h"

using test::FakeEnvironment;
using test::FakeInput;
using test::FakeOutput;
using test::visible;

namespace {

// The module as the program makes it, on `drives`, with memos in any
// directory.
const memo::AllowedDirectories kAnyDirectory;
cgi::ModuleFactory module_on(const host::Drives& drives) {
  return [&drives] { return std::make_unique<app::Actions>(drives, kAnyDirectory); };
}

// Sets the process's own environment to other CGI values while it lives.
class OtherProcessValues {
 public:
  OtherProcessValues() {
    ::setenv("PATH_INFO", "/balancete", 1);
    ::setenv("CONTENT_LENGTH", "1", 1);
    ::setenv("SERVER_PROTOCOL", "", 1);
    ::setenv("QUERY_STRING", "path=C:\\Other&cnpj=1", 1);
  }
  ~OtherProcessValues() {
    for (const char* name : {"PATH_INFO", "CONTENT_LENGTH", "SERVER_PROTOCOL", "QUERY_STRING"}) ::unsetenv(name);
  }
};

}  // namespace

TEST(Actions, a_request_is_served_from_what_it_is_handed_alone) {
  test::ScratchDrives drives;
  std::filesystem::create_directories(drives.c("Memos"));
  const OtherProcessValues other_values;
  const std::string body = "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=Pago";
  for (const char* action : {"/setmemo", "/getmemo"}) {
    FakeEnvironment env{{"REQUEST_METHOD", "POST"},
                        {"PATH_INFO", action},
                        {"SERVER_PROTOCOL", "HTTP/1.1"},
                        {"CONTENT_LENGTH", std::to_string(body.size())}};
    FakeInput input({body}, 1);
    FakeOutput output;
    cgi::handle_request(env, input, output, module_on(drives.drives()));
    const std::string want = answers::ok(std::string(action) == "/setmemo" ? answers::kSaved : "Pago\r\n");
    EXPECT_EQ(visible(output.bytes()), visible(want)) << action;
    EXPECT_EQ(visible(output.logged()), visible("")) << action;
  }
  EXPECT_EQ(visible(test::names_in(drives.c("Memos"))), visible(std::set<std::string>{"7890.rtf"}));
  EXPECT_EQ(visible(test::read_file(drives.c("Memos/7890.rtf"))), visible("Pago\r\n"));
}

// A chunked setmemo has no length: its body is standard input to the end.
// When the server has given the request up by the time the new memo would
// take the old one's place (Apache httpd, whose client went away in the
// middle of the body, closed the program's output or sent SIGTERM), that
// end may be where the client left off: nothing is stored, the answer (which
// reaches nobody) is "Stream read error", and the failure log gets one line.
// A body with a length that arrived whole is stored whatever the server
// does, and so is a chunked one whose server is still there.
TEST(Actions, chunked_setmemo_whose_server_gave_up_stores_nothing) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    bool server_gave_up;
    std::string want;
    std::string want_memo;
    std::string want_log;
    int want_questions;
  };
  const std::string body = "path=C%3A%5CMemos&cnpj=7890&memo=cut+sh";
  const std::map<std::string, std::string> chunked{
      {"PATH_INFO", "/setmemo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"HTTP_TRANSFER_ENCODING", "chunked"}};
  std::map<std::string, std::string> with_length = chunked;
  with_length.erase("HTTP_TRANSFER_ENCODING");
  with_length["CONTENT_LENGTH"] = std::to_string(body.size());
  const Case cases[] = {
      {"chunked, the server gave up", chunked, true, answers::ok(answers::kReadError), "old\r\n",
       answers::logged("setmemo", answers::kReadError), 1},
      {"chunked, the server still there", chunked, false, answers::ok(answers::kSaved), "cut sh\r\n", "", 1},
      {"with its length, the server gave up", with_length, true, answers::ok(answers::kSaved), "cut sh\r\n", "", 0},
  };
  for (const Case& c : cases) {
    test::ScratchDrives drives;
    std::filesystem::create_directories(drives.c("Memos"));
    test::write_file(drives.c("Memos/7890.rtf"), "old\r\n");
    FakeEnvironment env(c.env);
    FakeInput input({body});
    input.set_server_gave_up(c.server_gave_up);
    FakeOutput output;
    cgi::handle_request(env, input, output, module_on(drives.drives()));
    EXPECT_TRUE(output.bytes() == c.want && test::read_file(drives.c("Memos/7890.rtf")) == c.want_memo &&
                test::names_in(drives.c("Memos")) == std::set<std::string>{"7890.rtf"} &&
                output.logged() == c.want_log && input.gave_up_questions() == c.want_questions)
        << c.what << "\n have " << visible(output.bytes()) << ", memo " << visible(test::read_file(drives.c("Memos/7890.rtf")))
        << ", files " << visible(test::names_in(drives.c("Memos"))) << ", log " << visible(output.logged())
        << ", asked " << input.gave_up_questions() << " times\n want " << visible(c.want) << ", memo "
        << visible(c.want_memo) << ", log " << visible(c.want_log) << ", asked " << c.want_questions << " times";
  }
}
