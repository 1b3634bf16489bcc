// The FastCGI responder, on a connection served by the program's own
// serving loop (served_connection.h): records, padding, PARAMS and STDIN
// streams, management records, the request life cycle and malformed input.
// Every answer is compared with the bytes the CGI frame writes for the same
// request.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>

#include "app/actions.h"
#include "base/error.h"
#include "cgi/application.h"
#include "cgi_fakes.h"
#include "fcgi/session.h"
#include "served_connection.h"
#include "tests/support/fastcgi.h"

namespace {

using namespace fcgi_test;

int modules_made = 0;

// /file answers with the file `file_name` as it stands, announcing
// `file_counted` bytes (what a count of it found before it changed).
std::string file_name;
std::uint64_t file_counted = 0;

class FileContent final : public cgi::Content {
 public:
  FileContent(host::InputFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  cgi::Piece next() override {
    if (given_) return {};
    given_ = true;
    return {{}, &file_, 0, size_};
  }

 private:
  host::InputFile file_;
  std::uint64_t size_;
  bool given_ = false;
};

// Answers /echo with what the request saw; each instance counts its own
// dispatches, so a module that outlived its request would show 2.
class EchoModule final : public cgi::WebModule {
 public:
  EchoModule() : WebModule(kActions) {}
  static std::unique_ptr<cgi::WebModule> create() {
    ++modules_made;
    return std::make_unique<EchoModule>();
  }

 private:
  void echo(cgi::Request& rq, cgi::Response& rs) {
    ++dispatched_;
    std::string s = "method=" + std::string(rq.method()) + "|query=" + std::string(rq.query()) +
                    "|length=" + std::to_string(rq.content_length()) + "|body=" + std::string(rq.content()) +
                    "|dispatched=" + std::to_string(dispatched_);
    rs.set_content(std::move(s));
  }
  static const cgi::ActionItem kActions[4];
  int dispatched_ = 0;
};

const cgi::ActionItem EchoModule::kActions[4] = {
    {"echo", "/echo", &cgi::member_action<&EchoModule::echo>},
    {"big", "/big",
     [](cgi::WebModule&, cgi::Request& rq, cgi::Response& rs) {
       rs.set_content(std::string(rq.content()) + std::string(rq.content()));
     }},
    {"fail", "/fail", [](cgi::WebModule&, cgi::Request&, cgi::Response&) { throw base::Error("boom <b>"); }},
    {"file", "/file",
     [](cgi::WebModule&, cgi::Request&, cgi::Response& rs) {
       host::InputFile file = host::InputFile::open(host::Drives(), file_name);
       rs.set_content(std::make_unique<FileContent>(std::move(file), file_counted));
     }},
};

std::unique_ptr<cgi::WebModule> out_of_memory() { throw std::bad_alloc(); }

// The CGI frame's answer to the same request: the bytes FastCGI must carry;
// `logged` gets the failure log lines of the run.
std::string cgi_answer(const Vars& vars, std::string_view body, cgi::ModuleFactory factory = &EchoModule::create,
                       std::string* logged = nullptr) {
  test::FakeEnvironment env(std::map<std::string, std::string>(vars.begin(), vars.end()));
  test::FakeInput input({std::string(body)});
  test::FakeOutput output;
  cgi::handle_request(env, input, output, factory);
  if (logged != nullptr) *logged = output.logged();
  return output.bytes();
}

// What the loop writes on a connection whose peer sends `input` in pieces
// of `chunk` bytes and then ends what it sends.
std::string serve(const std::string& input, std::size_t chunk = 1 << 20,
                  cgi::ModuleFactory factory = &EchoModule::create) {
  test::ServedConnection connection(std::move(factory));
  connection.send(input, chunk);
  return connection.finish();
}

// What a complete answer to request `id` looks like: the STDOUT records, the
// empty one and END_REQUEST; with a failure logged before the answer, its
// line in a STDERR record first and the empty STDERR record that ends that
// stream before END_REQUEST.
std::string answer(unsigned id, std::string_view out, std::string_view logged = "") {
  std::string s;
  if (!logged.empty()) s += padded(STDERR, id, logged);
  for (std::size_t i = 0; i < out.size(); i += 65535) {
    std::string_view piece = out.substr(i, 65535);
    s += record(STDOUT, id, piece, (8 - piece.size() % 8) % 8);
  }
  s += record(STDOUT, id, "");
  if (!logged.empty()) s += record(STDERR, id, "");
  return s + record(END_REQUEST, id, end_body(0, REQUEST_COMPLETE));
}

std::string end_only(unsigned id, unsigned status) { return record(END_REQUEST, id, end_body(0, status)); }

Vars echo_vars(std::string query = "a=1", std::string length = "") {
  Vars v = {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}, {"PATH_INFO", "/echo"}, {"QUERY_STRING", query}};
  if (!length.empty()) v.push_back({"CONTENT_LENGTH", length});
  return v;
}

#define EXPECT_RECORDS(input_desc, have, want)                                                       \
  EXPECT_EQ(have, want) << "input: " << input_desc << "\nhave:\n" << describe(parse(have)) << "want:\n" \
                        << describe(parse(want))

// ---------------------------------------------------------------- requests

TEST(FcgiRequest, answers_with_the_cgi_bytes_in_stdout_records) {
  struct Case {
    const char* name;
    Vars vars;
    std::string body;
  };
  const Case cases[] = {
      {"echo", echo_vars("a=1", "5"), "x=1&y"},
      {"body longer than the content length", echo_vars("", "3"), "abcdef"},
      {"body shorter than the content length", echo_vars("", "10"), "abc"},
      {"no content length: no body", echo_vars(""), "abc"},
      {"HTTP_ second name", {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"HTTP_PATH_INFO", "/echo"}, {"HTTP_QUERY_STRING", "q"}}, ""},
      {"no protocol: content only", {{"PATH_INFO", "/ECHO"}}, ""},
      {"unknown path: nothing at all", {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"PATH_INFO", "/echo/"}}, ""},
      {"empty PARAMS", {}, ""},
      {"action error page", {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"PATH_INFO", "/fail"}}, ""},
      {"output over one record", {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"PATH_INFO", "/big"}, {"CONTENT_LENGTH", "100000"}},
       std::string(100000, 'z')},
  };
  for (const Case& c : cases) {
    std::string logged;
    std::string out = cgi_answer(c.vars, c.body, &EchoModule::create, &logged);
    std::string want = answer(1, out, logged);
    EXPECT_RECORDS(c.name, serve(request(1, c.vars, c.body)), want);
    // The same bytes when the connection delivers them one at a time.
    EXPECT_RECORDS(c.name << " (byte by byte)", serve(request(1, c.vars, c.body), 1), want);
  }
}

TEST(FcgiRequest, server_error_page_as_in_a_cgi_run) {
  Vars vars = echo_vars();
  std::string logged;
  std::string want = cgi_answer(vars, "", &out_of_memory, &logged);
  ASSERT_NE(want.find("Status: 500 Out of memory"), std::string::npos);
  EXPECT_EQ(logged, "ZorvanWebServerMemo: request: Out of memory\n");
  EXPECT_RECORDS("out of memory", serve(request(1, vars, ""), 1 << 20, &out_of_memory), answer(1, want, logged));
}

TEST(FcgiRequest, stdout_records_stay_within_65535_bytes_and_eight_byte_boundaries) {
  Vars vars = {{"PATH_INFO", "/big"}, {"CONTENT_LENGTH", "70001"}};
  std::vector<Record> records = parse(serve(request(7, vars, std::string(70001, 'q'))));
  std::string out;
  for (const Record& r : records) {
    EXPECT_LE(r.content.size(), 65535u);
    EXPECT_EQ((r.content.size() + r.padding) % 8, 0u);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.id, 7u);
    if (r.type == STDOUT) out += r.content;
  }
  EXPECT_EQ(out, std::string(140002, 'q'));
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records.back().type, unsigned(END_REQUEST));
}

TEST(FcgiRequest, params_follow_the_environment_rules) {
  struct Case {
    const char* name;
    std::string params;
    const char* query;
  };
  const std::string base = pair("PATH_INFO", "/echo") + pair("SERVER_PROTOCOL", "");
  const Case cases[] = {
      {"first of two equal names wins", pair("QUERY_STRING", "one") + pair("QUERY_STRING", "two"), "one"},
      {"empty name left out", pair("", "x") + pair("QUERY_STRING", "q"), "q"},
      {"name holding = left out", pair("QUERY_STRING=", "bad") + pair("QUERY_STRING", "good"), "good"},
      {"value ends at its first NUL", pair("QUERY_STRING", std::string("a\0b", 3)), "a"},
      {"four-byte lengths for short texts", pair("QUERY_STRING", "long form", true), "long form"},
      {"a value of 200 bytes", pair("QUERY_STRING", std::string(200, 'v')), nullptr},
      {"a 64 KB name", pair(std::string(65536, 'N'), "x") + pair("QUERY_STRING", "after"), "after"},
      {"zero-length pair", pair("", "") + pair("QUERY_STRING", "z"), "z"},
      {"names are exact", pair("query_string", "lower"), ""},
  };
  for (const Case& c : cases) {
    std::string params = base + c.params;
    std::string input = begin_request(1) + stream(PARAMS, 1, params, 1000) + stream(STDIN, 1, "");
    std::string query = c.query ? c.query : std::string(200, 'v');
    std::string want = answer(1, "method=|query=" + query + "|length=-1|body=|dispatched=1");
    EXPECT_RECORDS(c.name, serve(input), want);
  }
}

TEST(FcgiRequest, params_named_like_client_headers_never_stand_in_for_the_servers) {
  struct Case {
    const char* name;
    Vars vars;
    std::string body;
    std::string want;  // the answer's content; empty: no action, no answer
  };
  const Vars base = {{"PATH_INFO", "/echo"}, {"REQUEST_METHOD", "POST"}};
  auto with = [&](Vars more) {
    Vars v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case cases[] = {
      {"HTTP_PATH_INFO chooses no action", {{"HTTP_PATH_INFO", "/echo"}}, "", ""},
      {"HTTP_PATH_INFO beside an empty PATH_INFO", {{"PATH_INFO", ""}, {"HTTP_PATH_INFO", "/echo"}}, "", ""},
      {"HTTP_QUERY_STRING is no query", with({{"HTTP_QUERY_STRING", "q=1"}}), "",
       "method=POST|query=|length=-1|body=|dispatched=1"},
      {"HTTP_REQUEST_METHOD is no method", {{"PATH_INFO", "/echo"}, {"HTTP_REQUEST_METHOD", "PUT"}}, "",
       "method=|query=|length=-1|body=|dispatched=1"},
      {"CONTENT_LENGTH wins over HTTP_CONTENT_LENGTH",
       with({{"CONTENT_LENGTH", "4"}, {"HTTP_CONTENT_LENGTH", "8"}}), "abcdefgh",
       "method=POST|query=|length=4|body=abcd|dispatched=1"},
      {"HTTP_CONTENT_LENGTH when CONTENT_LENGTH is empty",
       with({{"CONTENT_LENGTH", ""}, {"HTTP_CONTENT_LENGTH", "2"}}), "abcdefgh",
       "method=POST|query=|length=2|body=ab|dispatched=1"},
  };
  for (const Case& c : cases) {
    EXPECT_RECORDS(c.name, serve(request(1, c.vars, c.body)), answer(1, c.want));
  }
}

TEST(FcgiRequest, pairs_may_be_split_across_params_records) {
  std::string params = pairs(echo_vars("split"));
  for (std::size_t piece : {1u, 3u, 7u}) {
    std::string input = begin_request(1) + stream(PARAMS, 1, params, piece) + stream(STDIN, 1, "");
    EXPECT_EQ(serve(input), answer(1, cgi_answer(echo_vars("split"), ""))) << "piece " << piece;
  }
}

TEST(FcgiRequest, stdin_may_come_before_the_end_of_params) {
  Vars vars = echo_vars("", "4");
  std::string params = pairs(vars);
  std::string input = begin_request(1) + record(PARAMS, 1, params) + stream(STDIN, 1, "abcdefgh") + record(PARAMS, 1, "");
  EXPECT_EQ(serve(input), answer(1, cgi_answer(vars, "abcd")));
}

TEST(FcgiRequest, padding_is_skipped) {
  Vars vars = echo_vars("p");
  // Padding bytes carry no meaning, whatever they hold.
  std::string input = begin_request(1) + record(PARAMS, 1, pairs(vars), 255, 1, -1, 'Z') +
                      record(PARAMS, 1, "", 3, 1, -1, '\1') + record(STDIN, 1, "", 8, 1, -1, '\xff');
  EXPECT_EQ(serve(input), answer(1, cgi_answer(vars, "")));
}

// ---------------------------------------------------------------- the life cycle

TEST(FcgiLifeCycle, without_keep_conn_the_connection_ends_after_one_request) {
  EXPECT_EQ(serve(request(1, echo_vars("first"), "") + request(2, echo_vars("second"), "")),
            answer(1, cgi_answer(echo_vars("first"), "")));
}

TEST(FcgiLifeCycle, keep_conn_serves_request_after_request_with_nothing_carried_over) {
  modules_made = 0;
  std::string input = request(1, echo_vars("first", "3"), "abc", KEEP_CONN) + request(2, {{"PATH_INFO", "/echo"}}, "", KEEP_CONN) +
                      request(1, echo_vars("third"), "");
  std::string want = answer(1, cgi_answer(echo_vars("first", "3"), "abc")) +
                     answer(2, cgi_answer({{"PATH_INFO", "/echo"}}, "")) + answer(1, cgi_answer(echo_vars("third"), ""));
  modules_made = 0;
  EXPECT_RECORDS("three requests", serve(input), want);
  EXPECT_EQ(modules_made, 3);
}

// The wait for the first record, and the one after an answer, are idle:
// the idle timeout applies, a stop leaves the connection a short while for
// a last request, and a full table may take its place.
TEST(FcgiLifeCycle, waits_between_requests_are_idle) {
  test::ServedConnection connection(&EchoModule::create);
  connection.turn();
  ASSERT_EQ(connection.loop().table().size(), 1u);
  EXPECT_EQ(connection.loop().table()[0].phase, fcgi::Phase::idle) << "before the first record";
  // A body past what a string keeps within itself: its buffer is let go.
  const std::string body(40, 'b');
  const std::string want = answer(1, cgi_answer(echo_vars("a=1", "40"), body));
  connection.send(request(1, echo_vars("a=1", "40"), body, KEEP_CONN));
  EXPECT_EQ(connection.received(), want);
  ASSERT_EQ(connection.loop().table().size(), 1u);
  EXPECT_EQ(connection.loop().table()[0].phase, fcgi::Phase::idle) << "after the answer";
  EXPECT_EQ(connection.loop().table()[0].held, 0u) << "nothing held for a request between requests";
  EXPECT_EQ(connection.finish(), want);
}

TEST(FcgiLifeCycle, abort_before_stdin_ends_handles_nothing) {
  modules_made = 0;
  std::string input = begin_request(1, RESPONDER, KEEP_CONN) + stream(PARAMS, 1, pairs(echo_vars())) +
                      record(STDIN, 1, "partial") + record(ABORT_REQUEST, 1, "") + request(2, echo_vars("next"), "");
  std::string want = end_only(1, REQUEST_COMPLETE) + answer(2, cgi_answer(echo_vars("next"), ""));
  modules_made = 0;
  EXPECT_RECORDS("abort then next", serve(input), want);
  EXPECT_EQ(modules_made, 1);
}

TEST(FcgiLifeCycle, abort_without_keep_conn_closes) {
  std::string input = begin_request(1) + record(ABORT_REQUEST, 1, "") + request(2, echo_vars(), "");
  EXPECT_EQ(serve(input), end_only(1, REQUEST_COMPLETE));
}

TEST(FcgiLifeCycle, a_second_begin_request_gets_cant_mpx_conn_and_the_first_goes_on) {
  Vars vars = echo_vars("one");
  std::string input = begin_request(1) + record(PARAMS, 1, pairs(vars)) + begin_request(2) + record(PARAMS, 2, pair("X", "y")) +
                      record(PARAMS, 1, "") + record(STDIN, 2, "ignored") + record(STDIN, 1, "");
  EXPECT_RECORDS("interleaved", serve(input), end_only(2, CANT_MPX_CONN) + answer(1, cgi_answer(vars, "")));
}

// A second BEGIN_REQUEST for the id in hand is a protocol error: the
// connection ends, and no request is answered at all, let alone twice.
TEST(FcgiLifeCycle, a_second_begin_request_with_the_same_id_closes_the_connection) {
  std::string input = begin_request(1, RESPONDER, KEEP_CONN) + record(PARAMS, 1, pairs(echo_vars())) + begin_request(1) +
                      record(PARAMS, 1, "") + record(STDIN, 1, "") + request(2, echo_vars(), "");
  modules_made = 0;
  EXPECT_RECORDS("same id again", serve(input), "");
  EXPECT_EQ(modules_made, 0);
}

TEST(FcgiLifeCycle, other_roles_get_unknown_role) {
  const std::string next = answer(4, cgi_answer(echo_vars(), ""));
  for (unsigned role : {unsigned(AUTHORIZER), unsigned(FILTER), 0u, 0xffffu}) {
    modules_made = 0;
    // Without keep-conn the connection ends; with it, the next request is served.
    EXPECT_EQ(serve(begin_request(3, role) + request(4, echo_vars(), "")), end_only(3, UNKNOWN_ROLE)) << role;
    EXPECT_EQ(serve(begin_request(3, role, KEEP_CONN) + stream(PARAMS, 3, "") + request(4, echo_vars(), "")),
              end_only(3, UNKNOWN_ROLE) + next)
        << role;
    EXPECT_EQ(modules_made, 1);
  }
}

TEST(FcgiLifeCycle, records_of_other_ids_and_other_types_are_ignored) {
  Vars vars = echo_vars("mine", "2");
  std::string input = record(PARAMS, 9, pair("PATH_INFO", "/echo")) + record(ABORT_REQUEST, 9, "") + begin_request(1) +
                      record(DATA, 1, "data") + record(STDERR, 1, "x") + record(END_REQUEST, 1, end_body(0, 0)) +
                      record(200, 1, "") + stream(PARAMS, 1, pairs(vars)) + record(PARAMS, 1, pair("QUERY_STRING", "late")) +
                      record(STDIN, 5, "zz") + stream(STDIN, 1, "ok");
  EXPECT_RECORDS("noise", serve(input), answer(1, cgi_answer(vars, "ok")));
}

// A file answer goes out in STDOUT records of 65528 bytes after the header
// block's record (a smaller one is copied as any answer is). When the file
// turns out shorter than counted, the record it ends in stays short and
// nothing follows it, END_REQUEST included: the stream cannot go on, and the
// connection ends.
TEST(FcgiLifeCycle, a_file_answer_goes_out_in_records_and_one_cut_short_ends_the_connection) {
  const std::string name = (std::filesystem::temp_directory_path() / "fcgi_server_test_file.txt").string();
  struct Case {
    const char* name;
    std::size_t size;     // of the file
    std::uint64_t counted;  // announced
    bool complete;
  };
  const Case cases[] = {
      {"a small file, copied", 1000, 1000, true},
      {"two records and a padded one", 2 * 65528 + 5, 2 * 65528 + 5, true},
      {"whole records only", 2 * 65528, 2 * 65528, true},
      {"shorter than counted, inside the second record", 100000, 150000, false},
      {"shorter than counted, at a record's end", 65528, 2 * 65528, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    {
      std::ofstream f(name, std::ios::binary);
      f << bytes;
    }
    file_name = name;
    file_counted = c.counted;
    Vars vars = {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/file"}};
    const std::string head = cgi::header_block(200, "OK", "text/html", c.counted);
    std::string want;
    if (c.counted < 65535) {
      want = answer(1, head + bytes);
    } else {
      want = padded(STDOUT, 1, head);
      for (std::size_t at = 0; at < c.counted; at += 65528) {
        std::size_t n = std::min<std::size_t>(65528, c.counted - at);
        if (at + n > bytes.size()) {  // the header, then what the file still had
          want += record(STDOUT, 1, "", 0, 1, static_cast<long>(n)) + bytes.substr(std::min(at, bytes.size()));
          break;
        }
        want += padded(STDOUT, 1, bytes.substr(at, n));
      }
      if (c.complete) want += record(STDOUT, 1, "") + record(END_REQUEST, 1, end_body(0, REQUEST_COMPLETE));
    }
    // Kept open: a file that cut an answer short closes it all the same.
    EXPECT_RECORDS(c.name, serve(request(1, vars, "", KEEP_CONN)), want);
  }
  std::filesystem::remove(name);
}

TEST(FcgiLifeCycle, a_peer_that_cannot_be_written_to_ends_the_connection_quietly) {
  test::ServedConnection connection(&EchoModule::create);
  connection.post(request(1, echo_vars(), ""));
  connection.hang_up();
  modules_made = 0;
  EXPECT_EQ(connection.finish(), "");  // must not throw
  EXPECT_EQ(modules_made, 1) << "the request was handled; its answer had nowhere to go";
  EXPECT_EQ(connection.loop().table().size(), 0u);
}

// ---------------------------------------------------------------- pipelined requests

// Memos in a directory of their own, served by the program's own module.
class PipelinedMemos : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "fcgi_pipelined_memos").string();
    std::filesystem::create_directories(dir_);
    const std::string crlf_lines = "line one\r\nline two\r\n";
    const std::string lf_lines = "line one\nline two\n";
    std::string big_crlf, big_lf;
    for (int i = 0; i < 9000; ++i) {  // about 200 KB: several records, past what is read at once
      big_crlf += "crlf line " + std::to_string(i) + "\r\n";
      big_lf += "lf line " + std::to_string(i) + "\n";
    }
    write_memo("11", crlf_lines);
    write_memo("22", lf_lines);
    write_memo("33", big_crlf);
    write_memo("44", big_lf);
    write_memo("55", big_crlf + big_crlf + big_crlf + big_crlf + big_crlf);  // about 1 MB
    ASSERT_NE(cgi_bytes("55").find("crlf line 8999"), std::string::npos) << "the memos are where getmemo finds them";
    made_ = 0;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_memo(const std::string& cnpj, const std::string& text) {
    std::ofstream(std::filesystem::path(dir_) / (cnpj + ".rtf"), std::ios::binary) << text;
  }

  static std::unique_ptr<cgi::WebModule> make() {
    static const host::Drives drives;
    static const memo::AllowedDirectories any;
    ++made_;
    return std::make_unique<app::Actions>(drives, any);
  }

  Vars getmemo(const std::string& cnpj) const {
    return {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "POST"}, {"PATH_INFO", "/getmemo"},
            {"CONTENT_LENGTH", std::to_string(body(cnpj).size())}};
  }
  std::string body(const std::string& cnpj) const { return "path=" + dir_ + "&cnpj=" + cnpj; }

  // Request `id` for the memo of `cnpj`, the connection kept.
  std::string request_for(unsigned id, const std::string& cnpj) const {
    return request(id, getmemo(cnpj), body(cnpj), KEEP_CONN);
  }
  // The CGI bytes of that request's answer.
  std::string cgi_bytes(const std::string& cnpj) const { return cgi_answer(getmemo(cnpj), body(cnpj), &make); }

  std::string dir_;
  static inline int made_ = 0;
};

// The answers in `written`, in the order they went out, each as its id and
// its STDOUT stream; an answer whose records are interleaved with another's
// (or with a management record) fails the test.
std::vector<std::pair<unsigned, std::string>> answers_in_order(const std::string& written) {
  std::string_view rest;
  std::vector<Record> records = parse(written, &rest);
  EXPECT_TRUE(rest.empty()) << "a record cut short";
  std::vector<std::pair<unsigned, std::string>> out;
  bool open = false;
  for (const Record& r : records) {
    if (!open) out.push_back({r.id, ""});
    EXPECT_EQ(r.id, out.back().first) << "records of two answers mixed:\n" << describe(records);
    if (r.type == STDOUT) out.back().second += r.content;
    open = r.type != END_REQUEST;
  }
  EXPECT_FALSE(open) << "an answer without its END_REQUEST:\n" << describe(records);
  return out;
}

// A peer that sends request after request without waiting for the answers
// gets every answer whole, under its own id, in the order asked: small
// memos, memos past what is read at once (their text read on as the peer
// takes it), CR LF and LF, whatever pieces the requests arrive in.
TEST_F(PipelinedMemos, answered_whole_and_in_order) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, std::string>> asked;  // id, cnpj
    std::size_t piece;
  };
  const Case cases[] = {
      {"two large memos, as found in the review", {{1, "33"}, {2, "44"}}, SIZE_MAX},
      {"small and large, CR LF and LF", {{1, "11"}, {2, "33"}, {3, "22"}, {4, "44"}, {5, "55"}, {6, "11"}}, SIZE_MAX},
      {"one id for every request, as nginx sends them", {{1, "44"}, {1, "33"}, {1, "22"}, {1, "55"}}, SIZE_MAX},
      {"in pieces of 7 bytes", {{7, "33"}, {8, "11"}, {9, "44"}}, 7},
      {"in pieces of 100 bytes", {{1, "22"}, {2, "55"}, {3, "11"}}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    std::vector<std::pair<unsigned, std::string>> want;
    for (const auto& [id, cnpj] : c.asked) {
      input += request_for(id, cnpj);
      want.push_back({id, cgi_bytes(cnpj)});
    }
    made_ = 0;
    test::ServedConnection connection(&make);
    connection.send(input, c.piece);
    const std::vector<std::pair<unsigned, std::string>> have = answers_in_order(connection.finish());
    ASSERT_EQ(have.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(have[i].first, want[i].first) << "answer " << i;
      EXPECT_TRUE(have[i].second == want[i].second) << "answer " << i << ": " << have[i].second.size() << " bytes, want "
                                                    << want[i].second.size();
    }
    EXPECT_EQ(made_, static_cast<int>(want.size()));
  }
}

// While an answer waits to go out, the loop reads nothing more from its
// connection and handles no request after it: a peer that does not read
// holds one answer in the process, however many requests it sends.
TEST_F(PipelinedMemos, nothing_more_is_read_while_an_answer_waits) {
  test::ServedConnection connection(&make);
  std::string input = request_for(1, "55");
  for (unsigned id = 2; id <= 20; ++id) input += request_for(id, id % 2 == 0 ? "11" : "44");
  connection.post(input);
  // One turn reads what arrived and handles the first request; its answer
  // fills the connection, of which the peer reads what has come.
  connection.turn();
  EXPECT_EQ(made_, 1) << "requests handled while the first answer waits";
  ASSERT_EQ(connection.loop().table().size(), 1u);
  // The answer waits for the peer, unless the connection took it whole at
  // once (a Windows pipe buffers 4 MB): the next request waits all the same.
  EXPECT_TRUE(connection.loop().table()[0].phase == fcgi::Phase::writing || has_end(connection.received(), 1));
  EXPECT_LE(connection.loop().table()[0].held, input.size()) << "the requests after it, at most one read of them";
  // As the peer reads, the answer goes out; until its END_REQUEST has gone,
  // no other request is handled.
  for (int turns = 0; !has_end(connection.received(), 1) && turns < 1000; ++turns) {
    connection.turn();
    if (!has_end(connection.received(), 1)) {
      EXPECT_EQ(made_, 1) << "turn " << turns;
    }
  }
  const std::vector<std::pair<unsigned, std::string>> have = answers_in_order(connection.finish());
  ASSERT_EQ(have.size(), 20u);
  for (unsigned id = 1; id <= 20; ++id) {
    const std::string cnpj = id == 1 ? "55" : id % 2 == 0 ? "11" : "44";
    EXPECT_EQ(have[id - 1].first, id);
    EXPECT_TRUE(have[id - 1].second == cgi_bytes(cnpj)) << "answer " << id;
  }
}

// ---------------------------------------------------------------- stopping

// What SIGTERM leaves a kept connection: the request it has begun, or one
// that reaches it after the stop, is answered, and the connection is closed
// in the turn that writes the answer. nginx is told with the answer: an
// empty GET_VALUES_RESULT follows it, which nginx does not read, so that it
// does not keep the connection; no other server is sent it.
Vars stop_vars(std::string_view software) {
  Vars v = echo_vars();
  if (!software.empty()) v.push_back({"SERVER_SOFTWARE", std::string(software)});
  return v;
}

TEST(FcgiStop, a_kept_connection_answers_its_last_request_and_closes_right_after) {
  struct Case {
    const char* name;
    std::string_view software;  // SERVER_SOFTWARE
    unsigned flags;             // of the last request
    std::size_t before_stop;    // bytes of the last request sent before the stop
    bool told;                  // the record for nginx follows the answer
  };
  const Case cases[] = {
      {"sent after the stop, no SERVER_SOFTWARE", "", KEEP_CONN, 0, false},
      {"sent after the stop, Apache", "Apache/2.4.62 (Debian)", KEEP_CONN, 0, false},
      {"sent after the stop, nginx", "nginx/1.22.1", KEEP_CONN, 0, true},
      {"sent after the stop, nginx, not kept", "nginx/1.22.1", 0, 0, false},
      {"begun before the stop, the rest after it, Apache", "Apache/2.4.62 (Debian)", KEEP_CONN, 20, false},
      {"begun before the stop, the rest after it, nginx", "nginx/1.22.1", KEEP_CONN, 20, true},
  };
  const std::string told = record(GET_VALUES_RESULT, 0, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Vars vars = stop_vars(c.software);
    const std::string first = answer(1, cgi_answer(vars, ""));
    const std::string last = request(2, vars, "", c.flags);
    test::ServedConnection connection(&EchoModule::create);
    connection.send(request(1, vars, "", KEEP_CONN));
    ASSERT_EQ(connection.received(), first) << "no record for nginx before a stop";
    connection.send(last.substr(0, c.before_stop));
    connection.stop();
    // The rest a few bytes a turn, each turn's wait ended by what arrives.
    connection.send(last.substr(c.before_stop), 7);
    EXPECT_EQ(connection.loop().table().size(), 0u) << "the connection was left open after its last answer";
    EXPECT_RECORDS(c.name, connection.finish(), first + answer(2, cgi_answer(vars, "")) + (c.told ? told : ""));
  }
}

// An answer still going out when the stop comes is the connection's last:
// nginx's record goes after it, and the connection closes once it is out.
// What arrived behind the answer meanwhile (a peer that sent its next
// request before reading this one's end) is read before the close, not
// reset with it, and answered.
TEST(FcgiStop, an_answer_in_flight_at_the_stop_is_the_last_and_what_came_behind_it_is_answered) {
  struct Case {
    const char* name;
    std::string_view software;  // SERVER_SOFTWARE
    bool behind;                // a request sent behind the answer after the stop
    bool told;                  // the record for nginx follows the answer
  };
  const Case cases[] = {
      {"nginx", "nginx/1.22.1", false, true},
      {"another server, a request sent behind the answer", "", true, false},
  };
  // Twice the body: more than a socket buffers.
  const std::string body(1 << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vars vars = {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"PATH_INFO", "/big"}, {"CONTENT_LENGTH", std::to_string(body.size())}};
    if (!c.software.empty()) vars.push_back({"SERVER_SOFTWARE", std::string(c.software)});
    test::ServedConnection connection(&EchoModule::create);
    connection.send(request(1, vars, body, KEEP_CONN));
    // The loop reads the rest of the body, handles the request and begins
    // to write the answer.
    auto phase = [&connection] { return connection.loop().table()[0].phase; };
    ASSERT_EQ(connection.loop().table().size(), 1u);
    while (phase() == fcgi::Phase::params || phase() == fcgi::Phase::body) connection.turn();
    if (phase() != fcgi::Phase::writing) {
      GTEST_SKIP() << "this host's connection took the whole answer at once (Windows: pipes of 4 MB)";
    }
    connection.stop();
    if (c.behind) connection.post(request(2, echo_vars(), "", KEEP_CONN));
    for (int i = 0; i < 1000 && connection.loop().table().size() != 0; ++i) connection.turn();
    EXPECT_EQ(connection.loop().table().size(), 0u) << "the connection was left open after its last answer";
    const std::string have = connection.finish();
    const std::string first = answer(1, cgi_answer(vars, body));
    EXPECT_TRUE(have.starts_with(first)) << "the answer in flight is not whole";
    std::string after;
    if (c.told) after += record(GET_VALUES_RESULT, 0, "");
    if (c.behind) after += answer(2, cgi_answer(echo_vars(), ""));
    EXPECT_RECORDS(c.name, have.substr(std::min(first.size(), have.size())), after);
  }
}

// ---------------------------------------------------------------- management records

TEST(FcgiManagement, get_values_and_unknown_types) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"all three asked",
       record(GET_VALUES, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNS", "")),
       padded(GET_VALUES_RESULT, 0, pair("FCGI_MAX_CONNS", "1") + pair("FCGI_MAX_REQS", "1") + pair("FCGI_MPXS_CONNS", "0"))},
      {"only those asked, in the order asked, unknown names left out",
       record(GET_VALUES, 0, pair("FCGI_MPXS_CONNS", "") + pair("OTHER", "") + pair("FCGI_MAX_CONNS", "", true)),
       padded(GET_VALUES_RESULT, 0, pair("FCGI_MPXS_CONNS", "0") + pair("FCGI_MAX_CONNS", "1"))},
      {"nothing asked", record(GET_VALUES, 0, ""), record(GET_VALUES_RESULT, 0, "")},
      {"unknown management type", record(12, 0, "abc"), record(UNKNOWN_TYPE, 0, std::string("\x0c\0\0\0\0\0\0\0", 8))},
      {"an application type as a management record", record(BEGIN_REQUEST, 0, std::string(8, '\0')),
       record(UNKNOWN_TYPE, 0, std::string("\x01\0\0\0\0\0\0\0", 8))},
      {"type 255", record(255, 0, ""), record(UNKNOWN_TYPE, 0, std::string("\xff\0\0\0\0\0\0\0", 8))},
  };
  for (const Case& c : cases) EXPECT_RECORDS(c.name, serve(c.input), c.want);
}

TEST(FcgiManagement, answered_in_the_middle_of_a_request) {
  Vars vars = echo_vars();
  std::string input = begin_request(1) + record(PARAMS, 1, pairs(vars)) + record(GET_VALUES, 0, pair("FCGI_MAX_REQS", "")) +
                      record(PARAMS, 1, "") + stream(STDIN, 1, "");
  EXPECT_EQ(serve(input), padded(GET_VALUES_RESULT, 0, pair("FCGI_MAX_REQS", "1")) + answer(1, cgi_answer(vars, "")));
}

// ---------------------------------------------------------------- malformed input

TEST(FcgiMalformed, closes_the_connection_without_handling_the_request) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // what was answered before the connection closed
  };
  const std::string params = stream(PARAMS, 1, pairs(echo_vars()));
  const std::string big_params(fcgi::kMaxParams + 1, 'p');
  const Case cases[] = {
      {"version 0", record(BEGIN_REQUEST, 1, std::string("\0\1\0\0\0\0\0\0", 8), 0, 0) + params + stream(STDIN, 1, ""), ""},
      {"version 2", begin_request(1) + record(PARAMS, 1, "", 0, 2) + params + stream(STDIN, 1, ""), ""},
      {"BEGIN_REQUEST of 7 bytes", record(BEGIN_REQUEST, 1, std::string("\0\1\0\0\0\0\0", 7)) + params + stream(STDIN, 1, ""), ""},
      {"BEGIN_REQUEST of 9 bytes", record(BEGIN_REQUEST, 1, std::string("\0\1\0\0\0\0\0\0\0", 9)) + params + stream(STDIN, 1, ""), ""},
      {"BEGIN_REQUEST of 0 bytes", record(BEGIN_REQUEST, 1, "") + params + stream(STDIN, 1, ""), ""},
      {"a header cut short", begin_request(1) + params + std::string("\1\5\0", 3), ""},
      {"content length past the end", begin_request(1) + params + record(STDIN, 1, "abc", 0, 1, 400), ""},
      {"padding past the end", begin_request(1) + params + record(STDIN, 1, "", 0).substr(0, 6) + std::string("\x20\0", 2), ""},
      {"name length past the end of PARAMS", begin_request(1) + stream(PARAMS, 1, std::string("\x05\x01" "ab", 4)) + stream(STDIN, 1, ""), ""},
      {"value length past the end of PARAMS", begin_request(1) + stream(PARAMS, 1, pair("A", "b") + std::string("\x01\x7f" "Ax", 4)) + stream(STDIN, 1, ""), ""},
      {"four-byte length cut short", begin_request(1) + stream(PARAMS, 1, std::string("\x80\0", 2)) + stream(STDIN, 1, ""), ""},
      {"a 2 GB length in PARAMS", begin_request(1) + stream(PARAMS, 1, std::string("\xff\xff\xff\xff\x01" "abc", 8)) + stream(STDIN, 1, ""), ""},
      {"PARAMS over 1 MB", begin_request(1) + stream(PARAMS, 1, big_params) + stream(STDIN, 1, ""), ""},
      {"GET_VALUES pair past its end", record(GET_VALUES, 0, std::string("\x09\0", 2)), ""},
      {"STDIN never ends", begin_request(1) + params + record(STDIN, 1, "abc"), ""},
      {"PARAMS never end", begin_request(1) + record(PARAMS, 1, pairs(echo_vars())), ""},
      {"malformed after a request on a kept connection",
       request(1, echo_vars(), "", KEEP_CONN) + record(BEGIN_REQUEST, 2, "x"), answer(1, cgi_answer(echo_vars(), ""))},
  };
  for (const Case& c : cases) {
    modules_made = 0;
    EXPECT_RECORDS(c.name, serve(c.input), c.want);
    EXPECT_EQ(modules_made, c.want.empty() ? 0 : 1) << c.name;
  }
}

TEST(FcgiMalformed, params_of_exactly_1_mb_are_accepted) {
  std::string params = pair("PATH_INFO", "/echo");
  std::string filler = pair("FILLER", "");
  std::size_t rest = fcgi::kMaxParams - params.size() - 8 /* two four-byte lengths */ - 6;
  params += length_bytes(6, true) + length_bytes(rest, true) + "FILLER" + std::string(rest, 'f');
  ASSERT_EQ(params.size(), fcgi::kMaxParams);
  std::string want = answer(1, "method=|query=|length=-1|body=|dispatched=1");
  EXPECT_EQ(serve(begin_request(1) + stream(PARAMS, 1, params) + stream(STDIN, 1, "")), want);
}

}  // namespace
