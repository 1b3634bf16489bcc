// The answer: header bytes, the response as sent with and without a
// protocol, the action error page, the server-error page, dispatch by path
// info, and handle_request as the frame runs it.

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/application.h"
#include "cgi/response.h"
#include "cgi/web_module.h"
#include "base/error.h"
#include "cgi_fakes.h"
#include "test_support.h"

using namespace std::literals;
using test::FakeEnvironment;
using test::FakeInput;
using test::FakeOutput;
using test::visible;

namespace {

// Content written in pieces while it is sent.
class PieceContent final : public cgi::Content {
 public:
  // With fail_after set, next() throws base::ReadError once the pieces run out instead of ending
  // the content, so a send can fail after some bytes have already gone out.
  PieceContent(std::vector<std::string> pieces, bool fail_after = false)
      : pieces_(std::move(pieces)), fail_after_(fail_after) {}
  // Sums the lengths of the pieces, including empty ones, which add nothing. With fail_after it
  // adds 7 more bytes that next() never delivers: {"abc"} with fail_after announces 3 + 7 = 10,
  // the Content-Length the HandleRequest cases expect before the failure.
  std::uint64_t size() const override {
    std::uint64_t n = 0;
    for (const std::string& p : pieces_) n += p.size();
    return n + (fail_after_ ? 7 : 0);
  }
  // Hands out the non-empty pieces in order. For {"ab", "", "c\r\n"} that is "ab", then "c\r\n"
  // with the empty piece skipped, then an empty Piece, or a throw when fail_after is set.
  cgi::Piece next() override {
    // An empty piece would end the content: none is handed out.
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    // The post-increment moves past the piece as it is returned, so each piece goes out once.
    if (next_ < pieces_.size()) return {pieces_[next_++]};
    // next_ no longer advances at this point, so every later call throws again as well.
    if (fail_after_) throw base::ReadError();
    return {};
  }

 private:
  std::vector<std::string> pieces_;
  bool fail_after_;
  // Index of the next piece to look at; it only grows, from 0 up to pieces_.size().
  std::size_t next_ = 0;
};

}  // namespace

TEST(Response, header_block_bytes) {
  struct Case {
    int status;
    std::string_view reason;
    std::uint64_t length;
    std::string_view want;
  };
  // The 0-length case drops the Content-Length line entirely. 5000000000 is larger than 32 bits
  // can hold, so the length has to be written from the full 64-bit value. A 404 with an empty
  // reason is rewritten to 200 OK, not sent with a bare code.
  const Case cases[] = {
      {200, "OK", 30,
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 30\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"},
      // No Content-Length line for empty content.
      {200, "OK", 0,
       "Status: 200 OK\r\nContent-Type: text/html\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"},
      {500, "Internal Server Error", 95,
       "Status: 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 95\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"},
      {200, "OK", 5000000000,
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000000000\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"},
      // A status without a reason phrase goes out as 200 OK.
      {404, "", 1,
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Only the reason, not the status number, decides the 200 fallback here, and the content type
    // is passed through as given.
    std::string have = cgi::header_block(c.status, c.reason, "text/html", c.length);
    EXPECT_EQ(have, c.want) << "input " << c.status << " " << visible(c.reason) << " length " << c.length
                            << "\n have " << visible(have) << "\n want " << visible(c.want);
  }
}

TEST(Response, starts_with_defaults) {
  cgi::Response response;
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.reason(), "OK");
  EXPECT_EQ(response.content_type(), "text/html");
  EXPECT_EQ(response.text(), "");
  EXPECT_EQ(response.content_length(), 0u);
  EXPECT_FALSE(response.sent());
  // The s suffix makes a std::string that keeps the embedded NUL, so the length is 3; a plain
  // literal would stop at the NUL and give 1.
  response.set_content("a\0b"s);
  EXPECT_EQ(response.content_length(), 3u);
  // Setting empty text brings the length back to 0, which is the case that drops Content-Length
  // from the header.
  response.set_content(""s);
  EXPECT_EQ(response.content_length(), 0u);
}

TEST(Response, sends_header_block_unless_protocol_is_empty_then_content) {
  struct Case {
    std::string content;
    std::string protocol;
    std::string want;
  };
  // Seven bytes including a NUL, a CR LF pair and non-ASCII bytes, kept whole by the s suffix.
  // They must go out unchanged and be counted as Content-Length: 7.
  const std::string binary = "a\0b\r\n\x1a\xE3"s;
  const Case cases[] = {
      {"abc", "HTTP/1.1",
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\nabc"},
      {"", "HTTP/1.1",
       "Status: 200 OK\r\nContent-Type: text/html\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"},
      {binary, "HTTP/1.0",
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 7\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n" + binary},
      // Any protocol value that is not empty gets the header block.
      {"x", "junk",
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\nx"},
      // No protocol: the content alone, with nothing around it.
      {"abc", "", "abc"},
      {binary, "", binary},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    cgi::Response response;
    response.set_content(c.content);
    FakeOutput out;
    // The protocol value only decides whether the header block is written; the content bytes are
    // the same either way.
    response.send(out, c.protocol);
    // sent() must be true after every send, including the cases with an empty protocol where only
    // the content, or nothing at all, is written.
    EXPECT_TRUE(out.bytes() == c.want && response.sent())
        << "input content " << visible(c.content) << " protocol " << visible(c.protocol) << "\n have "
        << visible(out.bytes()) << (response.sent() ? "" : " (not marked sent)") << "\n want " << visible(c.want);
  }
}

TEST(Response, streamed_content_announces_its_size_and_goes_out_in_pieces) {
  cgi::Response response;
  // The empty middle piece checks that it neither ends the stream early nor adds to the announced
  // length.
  response.set_content(std::make_unique<PieceContent>(std::vector<std::string>{"ab", "", "c\r\n"}));
  // The length comes from PieceContent::size(): 2 + 0 + 3 = 5, known before any piece is read.
  EXPECT_EQ(response.content_length(), 5u);
  FakeOutput out;
  response.send(out, "HTTP/1.1");
  EXPECT_EQ(visible(out.bytes()), visible("Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
                                          "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\nab"
                                          "c\r\n"));
  // Setting a text afterwards drops the stream.
  response.set_content("xy"s);
  FakeOutput again;
  // A second send, after new text and with an empty protocol, writes only that text. This shows
  // the response can be sent again once its content changes.
  response.send(again, "");
  EXPECT_EQ(again.bytes(), "xy");
}

TEST(ActionErrorPage, escapes_message_and_path_info_in_fixed_text) {
  struct Case {
    std::string_view message;
    std::string_view path_info;
    std::string_view want;
  };
  // The message goes between the <p> tags and the path info in <i>. Only & < > " and ' are turned
  // into entities, so backslashes, percent signs, CR LF, NUL and high bytes reach the page as they
  // are.
  const Case cases[] = {
      {"", "",
       "<html><body><h1>Internal Application Error</h1>\r\n<p>\r\n<p><hr width=\"100%\"><i></i></body></html>"},
      {"Invalid URL encoded character (%zz) at position 3", "/balancete",
       "<html><body><h1>Internal Application Error</h1>\r\n<p>Invalid URL encoded character (%zz) at position 3"
       "\r\n<p><hr width=\"100%\"><i>/balancete</i></body></html>"},
      {"Cannot open file \"C:\\Zorvan\\a&b.xml\". <x>'y'", "/balancete<script>\"'&",
       "<html><body><h1>Internal Application Error</h1>\r\n<p>"
       "Cannot open file &quot;C:\\Zorvan\\a&amp;b.xml&quot;. &lt;x&gt;&#39;y&#39;"
       "\r\n<p><hr width=\"100%\"><i>/balancete&lt;script&gt;&quot;&#39;&amp;</i></body></html>"},
      // Escaping is applied once, to whatever the text holds.
      {"&amp;", "&lt;",
       "<html><body><h1>Internal Application Error</h1>\r\n<p>&amp;amp;"
       "\r\n<p><hr width=\"100%\"><i>&amp;lt;</i></body></html>"},
      // Other bytes pass unchanged.
      {"a\r\nb\0\xE3%"sv, "/x%20y",
       "<html><body><h1>Internal Application Error</h1>\r\n<p>a\r\nb\0\xE3%"
       "\r\n<p><hr width=\"100%\"><i>/x%20y</i></body></html>"sv},
  };
  for (const Case& c : cases) {
    std::string have = cgi::action_error_page(c.message, c.path_info);
    EXPECT_EQ(have, c.want) << "input " << visible(c.message) << " " << visible(c.path_info) << "\n have "
                            << visible(have) << "\n want " << visible(c.want);
  }
  // The size of the page with both inputs empty. Any change to its fixed text moves this number.
  EXPECT_EQ(cgi::action_error_page("", "").size(), 95u) << "the fixed part";
}

// Unlike header_block, this header has no Content-Security-Policy or Content: line, and the reason
// after 500 is the message itself. Content-Length counts the page alone: 127 fixed bytes plus the
// class name and message. For example, EOutOfMemory (12) + Out of memory (13) = 152, and
// EWriteError (11) + Stream write error (18) = 156.
TEST(ServerErrorPage, header_without_content_line_and_page_naming_the_class) {
  struct Case {
    std::string_view class_name;
    std::string_view message;
    std::string_view want;
  };
  const Case cases[] = {
      {"EOutOfMemory", "Out of memory",
       "Status: 500 Out of memory\r\nContent-Type: text/html\r\nContent-Length: 152\r\n\r\n"
       "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
       "Exception: EOutOfMemory<br>\r\nMessage: Out of memory<br></html>\r\n"},
      {"EWriteError", "Stream write error",
       "Status: 500 Stream write error\r\nContent-Type: text/html\r\nContent-Length: 156\r\n\r\n"
       "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
       "Exception: EWriteError<br>\r\nMessage: Stream write error<br></html>\r\n"},
      // An empty message leaves a blank after 500; the fixed page is 127 bytes.
      {"", "",
       "Status: 500 \r\nContent-Type: text/html\r\nContent-Length: 127\r\n\r\n"
       "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
       "Exception: <br>\r\nMessage: <br></html>\r\n"},
  };
  for (const Case& c : cases) {
    std::string have = cgi::server_error_page(c.class_name, c.message);
    EXPECT_EQ(have, c.want) << "input " << visible(c.class_name) << " " << visible(c.message) << "\n have "
                            << visible(have) << "\n want " << visible(c.want);
  }
}

TEST(Dispatch, path_matches_whole_string_ignoring_ascii_case_only) {
  struct Case {
    std::string_view action;
    std::string_view path_info;
    bool want;
  };
  // The pairs [ and {, @ and `, and \xE9 and \xC9 each differ only in the 0x20 bit, as a letter
  // and its capital do. A fold that just flips that bit would wrongly match them, so only a to z
  // may be folded.
  const Case cases[] = {
      {"/getmemo", "/getmemo", true},
      {"/getmemo", "/GETMEMO", true},
      {"/getmemo", "/GetMemo", true},
      {"/balancete", "/BaLaNcEtE", true},
      // No prefix match, no tolerance for a trailing slash or blanks.
      {"/getmemo", "/getmemo/", false},
      {"/getmemo", "/getmemo/x", false},
      {"/getmemo", "/getmem", false},
      {"/getmemo", "getmemo", false},
      {"/getmemo", "", false},
      {"/getmemo", " /getmemo", false},
      {"/getmemo", "/getmemo ", false},
      {"/getmemo", "/getmemo\0"sv, false},
      {"/getmemo", "//getmemo", false},
      {"/getmemo", "\\getmemo", false},
      // Path info is compared undecoded, and holds no pattern.
      {"/getmemo", "/get%6Demo", false},
      {"/getmemo", "/get*", false},
      {"/getmemo", "/getme?o", false},
      {"/getmemo", "/*", false},
      // Only a to z match their capitals.
      {"/\xE9", "/\xC9", false},
      {"/[", "/{", false},
      {"/@", "/`", false},
      {"/\xE9", "/\xE9", true},
  };
  for (const Case& c : cases) {
    // Both strings are compared as they are, with no decoding, trimming or pattern characters.
    bool have = cgi::path_matches(c.action, c.path_info);
    EXPECT_EQ(have, c.want) << "input " << visible(c.action) << " " << visible(c.path_info) << "\n have " << have
                            << "\n want " << c.want;
  }
}

namespace {

// A web module whose actions record which of them ran.
class RecordingModule final : public cgi::WebModule {
 public:
  using WebModule::WebModule;
  // Each action that runs appends its tag, so the string shows both which actions ran and in what
  // order.
  std::string ran;
};

// The action tagged `tag`: it records itself, then answers its tag, or
// throws for '!' and 'm'.
template <char tag>
void record(cgi::WebModule& module, cgi::Request&, cgi::Response& response) {
  // The cast holds because every table that uses record<> (kTable and kEcho) is given to a
  // RecordingModule.
  static_cast<RecordingModule&>(module).ran += tag;
  // Both throws happen before set_content, so any text on the response comes from the error
  // handling, not from the action.
  if (tag == '!') throw base::Error("bad <input> & 'quotes'");
  // A std::bad_alloc reaches the error page as the message "Out of memory", as the /memory case
  // expects.
  if (tag == 'm') throw std::bad_alloc();
  response.set_content(std::string(1, tag));
}

}  // namespace

TEST(Dispatch, runs_first_action_that_takes_the_request) {
  struct Case {
    std::string method;
    std::string path_info;
    bool handled;
    std::string ran;
    int status;
    std::string content;
  };
  // kTable holds /a and /fail twice each. ran shows only the first entry ever running: "a", never
  // "x", and after '!' throws, 'z' is not tried either. The method plays no part, as GET and POST
  // reach the same action.
  const Case cases[] = {
      {"GET", "/a", true, "a", 200, "a"},
      {"GET", "/A", true, "a", 200, "a"},
      {"GET", "/b", true, "b", 200, "b"},
      {"POST", "/b", true, "b", 200, "b"},
      // An exception leaving a handler becomes the error page, status 500.
      {"GET", "/fail", true, "!", 500,
       "<html><body><h1>Internal Application Error</h1>\r\n<p>bad &lt;input&gt; &amp; &#39;quotes&#39;"
       "\r\n<p><hr width=\"100%\"><i>/fail</i></body></html>"},
      {"GET", "/FAIL", true, "!", 500,
       "<html><body><h1>Internal Application Error</h1>\r\n<p>bad &lt;input&gt; &amp; &#39;quotes&#39;"
       "\r\n<p><hr width=\"100%\"><i>/FAIL</i></body></html>"},
      {"GET", "/memory", true, "m", 500,
       "<html><body><h1>Internal Application Error</h1>\r\n<p>Out of memory"
       "\r\n<p><hr width=\"100%\"><i>/memory</i></body></html>"},
      // Nothing takes it: not handled, nothing set.
      {"GET", "/none", false, "", 200, ""},
      {"GET", "", false, "", 200, ""},
      {"GET", "/a/", false, "", 200, ""},
  };
  static constexpr cgi::ActionItem kTable[] = {
      {"a", "/a", &record<'a'>},       {"x", "/a", &record<'x'>},     {"b", "/b", &record<'b'>},
      {"!", "/fail", &record<'!'>},    {"z", "/fail", &record<'z'>},  {"m", "/memory", &record<'m'>},
  };
  for (const Case& c : cases) {
    // A fresh module for each case, so ran starts empty and holds only this request's actions.
    RecordingModule module(kTable);
    FakeEnvironment env{{"REQUEST_METHOD", c.method}, {"PATH_INFO", c.path_info}};
    FakeInput input;
    cgi::Request request(env, input);
    cgi::Response response;
    // dispatch only fills the response; sending is left to the caller, which is why sent() must
    // still be false.
    bool handled = module.dispatch(request, response);
    std::string have_content(response.text());
    EXPECT_TRUE(handled == c.handled && module.ran == c.ran && response.status() == c.status &&
                have_content == c.content && !response.sent())
        << "input " << c.method << " " << visible(c.path_info) << "\n have handled " << handled << " ran "
        << visible(module.ran) << " status " << response.status() << " content " << visible(have_content)
        << "\n want handled " << c.handled << " ran " << visible(c.ran) << " status " << c.status << " content "
        << visible(c.content);
  }
}

namespace {

// The module is a RecordingModule so that the cast in record<'e'> holds.
std::unique_ptr<cgi::WebModule> echo_module() {
  static constexpr cgi::ActionItem kEcho[] = {{"e", "/echo", &record<'e'>}};
  return std::make_unique<RecordingModule>(kEcho);
}

// Throws before any module exists. The failure is therefore outside every action, which yields the
// server-error page and the log prefix "request".
std::unique_ptr<cgi::WebModule> failing_factory() { throw std::bad_alloc(); }

// A module whose answer fails while it is being sent, after some bytes went out.
constexpr cgi::ActionItem kStreamFail[] = {{"s", "/s", [](cgi::WebModule&, cgi::Request&, cgi::Response& response) {
                                               // fail_after is true, so Content-Length announces
                                               // 10, "abc" goes out, and the next read throws
                                               // base::ReadError while the answer is being sent.
                                               response.set_content(std::make_unique<PieceContent>(
                                                   std::vector<std::string>{"abc"}, true));
                                             }}};
std::unique_ptr<cgi::WebModule> stream_fail_module() { return std::make_unique<cgi::WebModule>(kStreamFail); }

// An action that fails with a caller's text holding control bytes.
constexpr cgi::ActionItem kThrowing[] = {{"t\x7f", "/t", [](cgi::WebModule&, cgi::Request&, cgi::Response&) {
                                            // The length-taking constructor keeps the NUL and the
                                            // '<' after it, 34 bytes in all. Built from the
                                            // pointer alone, the text would end at the NUL.
                                            throw base::Error(std::string("bad\r\nZorvanWebServerMemo: forged\0<", 34));
                                          }}};
std::unique_ptr<cgi::WebModule> throwing_module() { return std::make_unique<cgi::WebModule>(kThrowing); }

}  // namespace

TEST(HandleRequest, writes_answer_error_page_or_nothing) {
  struct Case {
    std::map<std::string, std::string> env;
    cgi::ModuleFactory factory;
    std::string want;
    std::string logged = "";  // the failure log: never in the answer
  };
  // In the /t case the page escapes only the '<', leaving CR LF and NUL in the content. The log
  // line writes each control byte, including the 0x7f in the action name, as \xNN, so the message
  // cannot break into further log lines. The /s case shows the server-error page appended right
  // after the partly sent answer, not in place of it.
  const Case cases[] = {
      {{{"PATH_INFO", "/echo"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       echo_module,
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\ne"},
      {{{"PATH_INFO", "/ECHO"}}, echo_module, "e"},
      // No action takes the request: nothing at all is written.
      {{{"PATH_INFO", "/echo/"}, {"SERVER_PROTOCOL", "HTTP/1.1"}}, echo_module, ""},
      {{{"PATH_INFO", ""}, {"SERVER_PROTOCOL", "HTTP/1.1"}}, echo_module, ""},
      {{{"SERVER_PROTOCOL", "HTTP/1.1"}}, echo_module, ""},
      // An action's error page is logged with the action's name, every
      // control byte escaped: one failure, one line.
      {{{"PATH_INFO", "/t"}},
       throwing_module,
       "<html><body><h1>Internal Application Error</h1>\r\n<p>bad\r\nZorvanWebServerMemo: forged" + std::string(1, '\0') +
           "&lt;\r\n<p><hr width=\"100%\"><i>/t</i></body></html>",
       "ZorvanWebServerMemo: t\\x7f: bad\\x0d\\x0aZorvanWebServerMemo: forged\\x00<\n"},
      // A failure outside an action: the server-error page, whatever the
      // protocol value.
      {{{"PATH_INFO", "/echo"}},
       failing_factory,
       "Status: 500 Out of memory\r\nContent-Type: text/html\r\nContent-Length: 152\r\n\r\n"
       "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
       "Exception: EOutOfMemory<br>\r\nMessage: Out of memory<br></html>\r\n",
       "ZorvanWebServerMemo: request: Out of memory\n"},
      // What went out before the failure stays in front of the page.
      {{{"PATH_INFO", "/s"}, {"SERVER_PROTOCOL", "HTTP/1.1"}},
       stream_fail_module,
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
       "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\nabc"
       "Status: 500 Stream read error\r\nContent-Type: text/html\r\nContent-Length: 154\r\n\r\n"
       "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
       "Exception: EReadError<br>\r\nMessage: Stream read error<br></html>\r\n",
       "ZorvanWebServerMemo: request: Stream read error\n"},
  };
  for (const Case& c : cases) {
    FakeEnvironment env(c.env);
    FakeInput input;
    FakeOutput output;
    // The factory is called by handle_request itself, so a throw from it, as with failing_factory,
    // happens inside the request's error handling.
    cgi::handle_request(env, input, output, c.factory);
    EXPECT_EQ(output.bytes(), c.want) << "input " << env.describe() << "\n have " << visible(output.bytes())
                                      << "\n want " << visible(c.want);
    // Both sides are compared in visible form so that a mismatch in control bytes shows readably
    // in the failure message.
    EXPECT_EQ(visible(output.logged()), visible(c.logged)) << "input " << env.describe();
  }
}

TEST(HandleRequest, reads_body_even_when_no_action_takes_the_request) {
  FakeEnvironment env{{"PATH_INFO", "/nothing"}, {"CONTENT_LENGTH", "3"}, {"SERVER_PROTOCOL", "HTTP/1.1"}};
  // Six bytes are available but CONTENT_LENGTH is 3, so exactly "abc" should be consumed even
  // though no action matches /nothing.
  FakeInput input({"abcdef"});
  FakeOutput output;
  cgi::handle_request(env, input, output, echo_module);
  EXPECT_EQ(output.bytes(), "");
  // "def" left over shows the body was read up to CONTENT_LENGTH and no further.
  EXPECT_EQ(input.left(), "def");
}
