// The tests' FastCGI record codec, the one the C++ tests, tools and
// benchmarks speak: records built byte by byte (on purpose apart from the
// program's own code, so that the two cannot share a mistake) and records
// taken apart again, whole or as their bytes arrive. Portable (the Windows
// peer uses it too); sockets.h adds the POSIX plumbing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/visible.h"

namespace fcgi_test {

enum : unsigned {
  BEGIN_REQUEST = 1, ABORT_REQUEST = 2, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6,
  STDERR = 7, DATA = 8, GET_VALUES = 9, GET_VALUES_RESULT = 10, UNKNOWN_TYPE = 11,
};
enum : unsigned { RESPONDER = 1, AUTHORIZER = 2, FILTER = 3 };
enum : unsigned { KEEP_CONN = 1 };
enum : unsigned { REQUEST_COMPLETE = 0, CANT_MPX_CONN = 1, OVERLOADED = 2, UNKNOWN_ROLE = 3 };

// ---------------------------------------------------------------- writing

// One record; `length` and `padding` override the header fields when set,
// so that a test can make them lie.
inline std::string record(unsigned type, unsigned id, std::string_view content, unsigned padding = 0,
                          unsigned version = 1, long length = -1, char fill = '\0') {
  std::size_t n = length < 0 ? content.size() : static_cast<std::size_t>(length);
  std::string r;
  r += static_cast<char>(version);
  r += static_cast<char>(type);
  r += static_cast<char>((id >> 8) & 0xff);
  r += static_cast<char>(id & 0xff);
  r += static_cast<char>((n >> 8) & 0xff);
  r += static_cast<char>(n & 0xff);
  r += static_cast<char>(padding);
  r += '\0';
  r += content;
  r += std::string(padding, fill);
  return r;
}

// A record padded to a multiple of eight bytes, as the program writes them.
inline std::string padded(unsigned type, unsigned id, std::string_view content) {
  return record(type, id, content, (8 - content.size() % 8) % 8);
}

inline std::string begin_request(unsigned id, unsigned role = RESPONDER, unsigned flags = 0) {
  std::string body = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff), static_cast<char>(flags), 0, 0, 0, 0, 0};
  return record(BEGIN_REQUEST, id, body);
}

inline std::string length_bytes(std::size_t n, bool four) {
  if (n < 128 && !four) return std::string(1, static_cast<char>(n));
  return {static_cast<char>(0x80 | ((n >> 24) & 0x7f)), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// One name-value pair; `four` writes both lengths in the four-byte form.
inline std::string pair(std::string_view name, std::string_view value, bool four = false) {
  return length_bytes(name.size(), four) + length_bytes(value.size(), four) + std::string(name) + std::string(value);
}

using Vars = std::vector<std::pair<std::string, std::string>>;

inline std::string pairs(const Vars& vars) {
  std::string s;
  for (const auto& [n, v] : vars) s += pair(n, v);
  return s;
}

// A whole stream: records of at most `piece` bytes, then the empty record.
inline std::string stream(unsigned type, unsigned id, std::string_view bytes, std::size_t piece = 65535) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); i += piece) s += record(type, id, bytes.substr(i, piece), (8 - std::min(piece, bytes.size() - i) % 8) % 8);
  return s + record(type, id, "");
}

// A whole responder request.
inline std::string request(unsigned id, const Vars& vars, std::string_view body, unsigned flags = 0) {
  return begin_request(id, RESPONDER, flags) + stream(PARAMS, id, pairs(vars)) + stream(STDIN, id, body);
}

inline std::string end_body(unsigned app_status, unsigned protocol_status) {
  return {static_cast<char>(app_status >> 24), static_cast<char>((app_status >> 16) & 0xff),
          static_cast<char>((app_status >> 8) & 0xff), static_cast<char>(app_status & 0xff),
          static_cast<char>(protocol_status), 0, 0, 0};
}

// ---------------------------------------------------------------- reading

struct Header {
  unsigned version = 0, type = 0, id = 0, length = 0, padding = 0;
};

// Takes records apart as their bytes arrive, in pieces of any size, holding
// no more than a header: for a large answer read as fast as a peer can.
class Reader {
 public:
  // Takes the next bytes of the stream. Calls `on_content(header, piece)`
  // for each piece of a record's content as it arrives, and
  // `on_record(header)` once the record is whole, its padding too.
  template <typename OnContent, typename OnRecord>
  void take(std::string_view bytes, OnContent&& on_content, OnRecord&& on_record) {
    while (!bytes.empty()) {
      if (have_ < 8) {
        const std::size_t n = std::min(8 - have_, bytes.size());
        std::copy_n(bytes.data(), n, header_ + have_);
        have_ += n;
        bytes.remove_prefix(n);
        if (have_ < 8) return;
        auto u = [this](int i) { return static_cast<unsigned>(static_cast<unsigned char>(header_[i])); };
        h_ = {u(0), u(1), (u(2) << 8) | u(3), (u(4) << 8) | u(5), u(6)};
        content_left_ = h_.length;
        padding_left_ = h_.padding;
      } else if (content_left_ > 0) {
        const std::size_t n = std::min(content_left_, bytes.size());
        on_content(h_, bytes.substr(0, n));
        content_left_ -= n;
        bytes.remove_prefix(n);
      } else {
        const std::size_t n = std::min(padding_left_, bytes.size());
        padding_left_ -= n;
        bytes.remove_prefix(n);
      }
      if (have_ == 8 && content_left_ == 0 && padding_left_ == 0) {
        have_ = 0;
        on_record(h_);
      }
    }
  }

  // The bytes of a record begun and not yet whole.
  std::size_t pending() const {
    return have_ < 8 ? have_ : 8 + (h_.length - content_left_) + (h_.padding - padding_left_);
  }

 private:
  char header_[8] = {};
  std::size_t have_ = 0;
  Header h_;
  std::size_t content_left_ = 0, padding_left_ = 0;
};

struct Record {
  unsigned version = 0, type = 0, id = 0, padding = 0;
  std::string content;
};

// The whole records in `bytes`; `rest` gets what is left of an incomplete one.
inline std::vector<Record> parse(std::string_view bytes, std::string_view* rest = nullptr) {
  std::vector<Record> out;
  Record at;
  Reader reader;
  reader.take(
      bytes, [&](const Header&, std::string_view piece) { at.content += piece; },
      [&](const Header& h) {
        at.version = h.version;
        at.type = h.type;
        at.id = h.id;
        at.padding = h.padding;
        out.push_back(std::move(at));
        at = Record();
      });
  if (rest != nullptr) *rest = bytes.substr(bytes.size() - reader.pending());
  return out;
}

// The records as one line each: "STDOUT 1 <content>", with the content's
// CR, LF, NUL and other control bytes made visible, so that a table can
// compare whole answers and print them readably.
using tests::visible;

inline std::string describe(const std::vector<Record>& records) {
  static const char* names[] = {"?", "BEGIN_REQUEST", "ABORT_REQUEST", "END_REQUEST", "PARAMS", "STDIN",
                                "STDOUT", "STDERR", "DATA", "GET_VALUES", "GET_VALUES_RESULT", "UNKNOWN_TYPE"};
  std::string s;
  for (const Record& r : records) {
    s += r.type < 12 ? names[r.type] : std::to_string(r.type);
    s += ' ' + std::to_string(r.id) + ' ' + visible(r.content);
    if (r.version != 1) s += " version=" + std::to_string(r.version);
    if ((r.content.size() + r.padding) % 8 != 0) s += " unaligned";
    s += '\n';
  }
  return s;
}

// Whether `bytes` hold an END_REQUEST for `id`.
inline bool has_end(const std::string& bytes, unsigned id) {
  for (const Record& r : parse(bytes)) {
    if (r.type == END_REQUEST && r.id == id) return true;
  }
  return false;
}

// The STDOUT stream of request `id`.
inline std::string stdout_of(const std::vector<Record>& records, unsigned id) {
  std::string s;
  for (const Record& r : records) {
    if (r.type == STDOUT && r.id == id) s += r.content;
  }
  return s;
}

}  // namespace fcgi_test
