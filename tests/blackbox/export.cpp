// The case table written out for the carriers behind real web servers:
//
//   blackbox_tests --export-rows FILE
//
// writes each row an HTTP client can make a server hand to the program as
// one JSON object on a line of FILE. Bytes travel as JSON strings whose
// characters U+0000..U+00FF are the bytes themselves (Python:
// text.encode("latin-1")); the file itself is ASCII. A row holds
//
//   name      "Suite/row", as the tests name it
//   method, path, query
//             the request line: path is the path info (appended to the
//             program's URL), query the query string ("" for none)
//   headers   [[name, value], ...]: Content-Type and the HTTP_ variables as
//             the client header each comes from (HTTP_SEC_FETCH_SITE is
//             Sec-Fetch-Site), Host among them when the row names it
//   body      the request body; "{drives}" in it (and in settings) stands
//             for the directory that holds the drives
//   chunked   the body is sent chunked, without a length
//   settings  the ZORVAN_ variables the program must have been started
//             with (a server carries the row only when they are its own)
//   before, after
//             [{name, kind, bytes, mode, owner, mtime}]: kind is file, dir,
//             fifo, link or hard_link; names are Windows names (C:\Memos\1.rtf)
//   trees     more Windows names whose trees are compared
//   lock      {name, exclusive} held (flock) while the request runs, or null
//   needs_root, needs_non_root
//             the row needs a program that runs as root / that file
//             permissions stop
//   output    the program's whole answer on standard output, its header
//             block (status, headers, the bare "Content:") and its body;
//             system reasons are the Linux strerror() texts
//   log       the failure log's lines (without their line feed), [] for
//             none, or null when the row does not say
//
// Whether a row is carried follows from its data alone: a request a server
// makes (method, SERVER_PROTOCOL HTTP/1.1, path info and query that a
// request line carries as they are, a body whose length is its size or that
// is sent chunked, HTTP_ variables that come from a client's header), on
// the POSIX host, with no arguments, no closed stream, no current
// directory, and an answer the program writes. Rows left out keep running
// through the C++ carriers; the reasons are counted on standard error.

#include "export.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "runner.h"

namespace blackbox {
namespace {

std::ofstream* rows_out = nullptr;
int exported = 0;
std::map<std::string, int> left_out;  // reason -> rows

// ---------------------------------------------------------------- JSON

std::string json(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* kind_name(Entry::Kind kind) {
  switch (kind) {
    case Entry::Kind::file: return "file";
    case Entry::Kind::dir: return "dir";
    case Entry::Kind::fifo: return "fifo";
    case Entry::Kind::link: return "link";
    case Entry::Kind::hard_link: return "hard_link";
  }
  return "?";
}

std::string json_files(const Files& files) {
  std::string out = "[";
  for (const Entry& e : files) {
    if (out.size() > 1) out += ",";
    out += "{\"name\":" + json(e.name) + ",\"kind\":\"" + kind_name(e.kind) + "\"";
    if (!e.bytes.empty()) out += ",\"bytes\":" + json(e.bytes);
    if (e.mode >= 0) out += ",\"mode\":" + std::to_string(e.mode);
    if (e.owner >= 0) out += ",\"owner\":" + std::to_string(e.owner);
    if (e.mtime >= 0) out += ",\"mtime\":" + std::to_string(e.mtime);
    out += "}";
  }
  return out + "]";
}

// ---------------------------------------------------------------- the request

struct HttpRequest {
  std::string method, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  std::map<std::string, std::string> settings;
};

bool printable(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Path info that a request line carries and every server passes on as it
// is: segments of letters, digits and - . _ ~, none of them "." or "..",
// no empty one but a last (a trailing slash).
bool plain_path(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    start = end + 1;
  }
  return true;
}

// A query string a request line carries as it is: visible ASCII, no '#'.
bool plain_query(const std::string& query) {
  for (char c : query) {
    if (c <= 0x20 || c > 0x7e || c == '#') return false;
  }
  return true;
}

// SEC_FETCH_SITE -> Sec-Fetch-Site.
std::string header_name(const std::string& variable) {
  std::string name;
  bool word_start = true;
  for (char c : variable) {
    if (c == '_') {
      name += '-';
      word_start = true;
    } else {
      name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      word_start = false;
    }
  }
  return name;
}

// Client headers a server takes for itself rather than passing them on as
// the HTTP_ variable of that name.
const std::set<std::string> kServersOwnHeaders = {"CONTENT_LENGTH", "CONTENT_TYPE", "CONNECTION", "KEEP_ALIVE", "TE",
                                                  "TRAILER",        "UPGRADE",      "PROXY",      "EXPECT"};

bool names_cwd(const Pattern& p) {
  for (const Piece& x : p.pieces) {
    if (x.kind == Piece::Kind::cwd) return true;
  }
  return false;
}

// The request a client sends for `row`, or why there is none.
std::optional<std::string> http_request(const Row& row, HttpRequest& http) {
  const Request& r = row.request;
  if (row.host == Host::windows) return "a row of the Windows host";
  if (!r.args.empty()) return "arguments, which no request makes";
  if (r.stdin_closed || r.stdout_closed) return "a closed standard stream";
  if (row.want.kind == Want::Kind::startup_failure || row.want.kind == Want::Kind::person) {
    return "no answer to a request";
  }
  if (names_cwd(row.want.body) || (row.log && names_cwd(*row.log))) return "the current directory of the run";
  for (const Files* files : {&row.before, row.after ? &*row.after : nullptr}) {
    for (const Entry& e : files ? *files : Files{}) {
      if (e.name.size() < 2 || e.name[1] != ':') return "the current directory of the run";
    }
  }
  if (r.input.find("{cwd}") != std::string::npos) return "the current directory of the run";

  std::optional<std::string> length, protocol, method, transfer_coding;
  bool has_host = false, has_origin = false;
  for (const auto& [name, value] : r.env) {
    if (value.find("{cwd}") != std::string::npos) return "the current directory of the run";
    if (name == "REQUEST_METHOD") {
      method = value;
    } else if (name == "SERVER_PROTOCOL") {
      protocol = value;
    } else if (name == "PATH_INFO") {
      if (!plain_path(value)) return "path info a server would not pass on as it is";
      http.path = value;
    } else if (name == "QUERY_STRING") {
      if (!plain_query(value)) return "a query a request line cannot carry";
      http.query = value;
    } else if (name == "CONTENT_LENGTH") {
      length = r.length_of_input ? std::to_string(r.input.size()) : value;
    } else if (name == "CONTENT_TYPE") {
      if (!printable(value)) return "a header value a server would not pass on as it is";
      http.headers.emplace_back("Content-Type", value);
    } else if (name.rfind("ZORVAN_", 0) == 0) {
      http.settings[name] = value;
    } else if (name.rfind("HTTP_", 0) == 0) {
      const std::string header = name.substr(5);
      if (header == "TRANSFER_ENCODING") {
        transfer_coding = value;
        continue;
      }
      if (kServersOwnHeaders.count(header) != 0) return "a variable " + name + " that no client header becomes";
      if (value.empty() || !printable(value) || value.front() == ' ' || value.back() == ' ') {
        return "a header value a server would not pass on as it is";
      }
      has_host = has_host || header == "HOST";
      has_origin = has_origin || header == "ORIGIN";
      http.headers.emplace_back(header_name(header), value);
    } else {
      return "a variable " + name + " that only a server sets";
    }
  }
  if (!method) return "no method";
  if (*method == "HEAD") return "HEAD, whose body a server drops";
  if (method->empty()) return "a method no client sends";
  for (char c : *method) {
    if (c < 'A' || c > 'Z') return "a method no client sends";
  }
  http.method = *method;
  if (protocol != "HTTP/1.1") return "a protocol value no server sets";
  // Every client sends Host: a row whose Origin is compared with it must
  // name it.
  if (has_origin && !has_host) return "an Origin without the Host it is compared with";
  if (transfer_coding) {
    if (*transfer_coding != "chunked" || length) return "a transfer coding a server takes for itself";
    http.chunked = true;
  } else if (length) {
    if (*length != std::to_string(r.input.size()) || (!r.length_of_input && r.input.find("{drives}") != std::string::npos)) {
      return "a length other than the body's";
    }
  } else if (!r.input.empty()) {
    return "a body without a length";
  }
  http.body = r.input;
  return std::nullopt;
}

// ---------------------------------------------------------------- the row

std::string json_row(const std::string& name, const Row& row, const HttpRequest& http) {
  std::string out = "{\"name\":" + json(name);
  out += ",\"method\":" + json(http.method) + ",\"path\":" + json(http.path) + ",\"query\":" + json(http.query);
  out += ",\"headers\":[";
  for (std::size_t i = 0; i < http.headers.size(); ++i) {
    out += (i ? ",[" : "[") + json(http.headers[i].first) + "," + json(http.headers[i].second) + "]";
  }
  out += "],\"body\":" + json(http.body) + ",\"chunked\":" + (http.chunked ? "true" : "false");
  out += ",\"settings\":{";
  for (const auto& [setting, value] : http.settings) {
    out += (out.back() == '{' ? "" : ",") + json(setting) + ":" + json(value);
  }
  out += "},\"before\":" + json_files(row.before) + ",\"after\":" + json_files(row.after.value_or(row.before));
  out += ",\"trees\":[";
  for (std::size_t i = 0; i < row.trees.size(); ++i) out += (i ? "," : "") + json(row.trees[i]);
  out += "],\"lock\":";
  out += row.lock.name.empty() ? std::string("null")
                               : "{\"name\":" + json(row.lock.name) +
                                     ",\"exclusive\":" + (row.lock.exclusive ? "true" : "false") + "}";
  out += std::string(",\"needs_root\":") + (row.needs_root ? "true" : "false");
  out += std::string(",\"needs_non_root\":") + (row.needs_non_root ? "true" : "false");
  out += ",\"output\":" + json(expected_output(row.want, ""));
  out += ",\"log\":";
  if (!row.log) {
    out += "null";
  } else {
    const std::string lines = expected_output(raw(*row.log), "");
    out += "[";
    for (std::size_t at = 0; at < lines.size();) {
      std::size_t end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      out += (out.back() == '[' ? "" : ",") + json(std::string_view(lines).substr(at, end - at));
      at = end + 1;
    }
    out += "]";
  }
  return out + "}\n";
}

}  // namespace

// Registered beside BlackBox.row for every row of every table; it runs only
// in an export (main() filters it out of an ordinary run).
TEST_P(BlackBox, export_row) {
  if (rows_out == nullptr) GTEST_SKIP() << "not exporting";
  const Row& row = GetParam();
  const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  HttpRequest http;
  if (std::optional<std::string> why = http_request(row, http)) {
    ++left_out[*why];
    return;
  }
  *rows_out << json_row(suite.substr(0, suite.find('/')) + "/" + row.name, row, http);
  ++exported;
}

int export_rows_to(const std::string& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "cannot write " << file << "\n";
    return 2;
  }
  rows_out = &out;
  GTEST_FLAG_SET(filter, "*/BlackBox.export_row/*");
  GTEST_FLAG_SET(brief, true);
  const int status = RUN_ALL_TESTS();
  rows_out = nullptr;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << file << "\n";
    return 2;
  }
  int others = 0;
  for (const auto& [why, n] : left_out) others += n;
  std::cerr << "exported " << exported << " rows to " << file << "; " << others
            << " left to the carriers that run the program themselves:\n";
  for (const auto& [why, n] : left_out) std::cerr << "  " << n << "  " << why << "\n";
  return status;
}

void run_rows_without_export() {
  std::string filter = GTEST_FLAG_GET(filter);
  filter += filter.find('-') == std::string::npos ? "-" : ":";
  GTEST_FLAG_SET(filter, filter + "*/BlackBox.export_row/*");
}

}  // namespace blackbox
