// The request: its values from the environment (a client's HTTP_ header
// never standing in for one), CONTENT_LENGTH, the body read from standard input as it arrives,
// the two field lists and the method type.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/request.h"
#include "base/error.h"
#include "cgi_fakes.h"
#include "test_support.h"

using namespace std::literals;
using test::FakeEnvironment;
using test::FakeInput;
using test::visible;

TEST(ContentLength, parses_signed_32_bit_integers_in_run_time_syntax) {
  struct Case {
    std::string_view text;
    std::int32_t want;
  };
  const Case cases[] = {
      {"0"sv, 0},
      {"5"sv, 5},
      {"0005"sv, 5},
      {"000000000000000000042"sv, 42},
      {"2147483647"sv, 2147483647},
      // Leading blanks (0x20 only) and one sign.
      {"  12"sv, 12},
      {"+7"sv, 7},
      {"-7"sv, -7},
      {"-0"sv, 0},
      {" -3"sv, -3},
      {"\t5"sv, -1},
      {"\r5"sv, -1},
      {"- 5"sv, -1},
      {"+-5"sv, -1},
      {"--5"sv, -1},
      {"+"sv, -1},
      {"-"sv, -1},
      // Hexadecimal after "$", "x" or "0x", prefixes and digits in either case.
      {"$10"sv, 16},
      {"$ff"sv, 255},
      {"$FF"sv, 255},
      {"x1F"sv, 31},
      {"X1f"sv, 31},
      {"0x1F"sv, 31},
      {"0XaB"sv, 171},
      {"0x0"sv, 0},
      {"$7FFFFFFF"sv, 2147483647},
      {"-$10"sv, -16},
      {"+0x1F"sv, 31},
      {" -x10"sv, -16},
      {"$"sv, -1},
      {"x"sv, -1},
      {"0x"sv, -1},
      {"-0x"sv, -1},
      {"$$1"sv, -1},
      {"0x0x1"sv, -1},
      {"$-1"sv, -1},
      {"1F"sv, -1},
      {"abc"sv, -1},
      {"0b1"sv, -1},
      // The 32-bit range, either way.
      {"2147483648"sv, -1},
      {"-2147483648"sv, -2147483647 - 1},
      {"-2147483649"sv, -1},
      {"99999999999999999999"sv, -1},
      {"$80000000"sv, -1},
      {"$FFFFFFFF"sv, -1},
      {"-$80000000"sv, -2147483647 - 1},
      {"$100000000"sv, -1},
      // Nothing after the digits.
      {"5 "sv, -1},
      {"5\r\n"sv, -1},
      {"5\0"sv, -1},
      {"1.0"sv, -1},
      {"1e3"sv, -1},
      {"12a"sv, -1},
      {""sv, -1},
      {"   "sv, -1},
  };
  for (const Case& c : cases) {
    std::int32_t have = cgi::parse_content_length(c.text);
    EXPECT_EQ(have, c.want) << "input " << visible(c.text) << "\n have " << have << "\n want " << c.want;
  }
}

TEST(Request, takes_each_value_from_the_server_variable_never_from_a_header) {
  struct Want {
    std::string method, query, path_info, protocol;
    std::int32_t content_length;
  };
  struct Case {
    std::map<std::string, std::string> env;
    Want want;
  };
  const Case cases[] = {
      {{}, {"", "", "", "", -1}},
      {{{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "a=1"}, {"PATH_INFO", "/getmemo"},
        {"SERVER_PROTOCOL", "HTTP/1.1"}, {"CONTENT_LENGTH", "12"}},
       {"POST", "a=1", "/getmemo", "HTTP/1.1", 12}},
      // Absent or empty stays empty: a client header, which reaches the
      // environment as HTTP_<name>, never stands in for the server's value.
      {{{"HTTP_REQUEST_METHOD", "PUT"}, {"HTTP_QUERY_STRING", "q"}, {"HTTP_PATH_INFO", "/p"},
        {"HTTP_SERVER_PROTOCOL", "HTTP/1.0"}},
       {"", "", "", "", -1}},
      {{{"REQUEST_METHOD", ""}, {"HTTP_REQUEST_METHOD", "PUT"}, {"SERVER_PROTOCOL", ""},
        {"HTTP_SERVER_PROTOCOL", "HTTP/1.0"}, {"PATH_INFO", ""}, {"HTTP_PATH_INFO", "/getmemo"},
        {"QUERY_STRING", ""}, {"HTTP_QUERY_STRING", "ano=1"}},
       {"", "", "", "", -1}},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_REQUEST_METHOD", "PUT"}}, {"GET", "", "", "", -1}},
      {{{"PATH_INFO", "/a"}, {"HTTP_PATH_INFO", "/b"}}, {"", "", "/a", "", -1}},
      // The content length: CONTENT_LENGTH, the length the server measured,
      // whenever it is set and not empty, even when it is no number...
      {{{"CONTENT_LENGTH", "5"}}, {"", "", "", "", 5}},
      {{{"HTTP_CONTENT_LENGTH", "3"}, {"CONTENT_LENGTH", "5"}}, {"", "", "", "", 5}},
      {{{"HTTP_CONTENT_LENGTH", "5"}, {"CONTENT_LENGTH", "abc"}}, {"", "", "", "", -1}},
      {{{"HTTP_CONTENT_LENGTH", "5"}, {"CONTENT_LENGTH", "-1"}}, {"", "", "", "", -1}},
      // ...and HTTP_CONTENT_LENGTH only when the server set none.
      {{{"HTTP_CONTENT_LENGTH", "12"}}, {"", "", "", "", 12}},
      {{{"HTTP_CONTENT_LENGTH", "12"}, {"CONTENT_LENGTH", ""}}, {"", "", "", "", 12}},
      {{{"HTTP_CONTENT_LENGTH", "abc"}}, {"", "", "", "", -1}},
      // One second name only, never a third.
      {{{"HTTP_HTTP_CONTENT_LENGTH", "5"}}, {"", "", "", "", -1}},
      {{{"CONTENT_LENGTH", ""}, {"HTTP_HTTP_CONTENT_LENGTH", "5"}}, {"", "", "", "", -1}},
      // Values are used as the environment holds them.
      {{{"PATH_INFO", " /get%6Demo "}, {"QUERY_STRING", " a=%41 "}},
       {"", " a=%41 ", " /get%6Demo ", "", -1}},
  };
  for (const Case& c : cases) {
    FakeEnvironment env(c.env);
    FakeInput input;
    cgi::Request request(env, input);
    Want have{std::string(request.method()), std::string(request.query()), std::string(request.path_info()),
              std::string(request.protocol()), request.content_length()};
    auto show = [](const Want& w) {
      return "method " + visible(w.method) + " query " + visible(w.query) + " path_info " + visible(w.path_info) +
             " protocol " + visible(w.protocol) + " content_length " + std::to_string(w.content_length);
    };
    EXPECT_EQ(show(have), show(c.want)) << "input " << env.describe() << "\n have " << show(have) << "\n want "
                                        << show(c.want);
  }
}

TEST(Request, reads_body_as_it_arrives_up_to_content_length) {
  struct Case {
    std::string content_length;  // CONTENT_LENGTH; "-" for none
    std::vector<std::string> pieces;
    std::size_t max_piece;
    std::string body;  // what the request holds
    std::string left;  // what stays unread on standard input
  };
  const std::string binary = "a\0\r\n\x1a\xff"s;
  const Case cases[] = {
      {"3", {"abcdef"}, SIZE_MAX, "abc", "def"},
      {"6", {"abcdef"}, SIZE_MAX, "abcdef", ""},
      {"6", {binary}, SIZE_MAX, binary, ""},
      // Standard input ends early: the body is what arrived.
      {"10", {"abc"}, SIZE_MAX, "abc", ""},
      {"10", {"abc", "", "def"}, SIZE_MAX, "abc", "def"},
      // Input that arrives in small pieces is read until all of it is there.
      {"5", {"abcdefg"}, 1, "abcde", "fg"},
      {"7", {"ab", "c", "defg", "hi"}, 2, "abcdefg", "hi"},
      {"$8", {"abcdefghij"}, 3, "abcdefgh", "ij"},
      // A content length of 0 or less, or none, reads nothing.
      {"0", {"abc"}, SIZE_MAX, "", "abc"},
      {"-1", {"abc"}, SIZE_MAX, "", "abc"},
      {"x", {"abc"}, SIZE_MAX, "", "abc"},
      {"-", {"abc"}, SIZE_MAX, "", "abc"},
  };
  for (const Case& c : cases) {
    FakeEnvironment env;
    if (c.content_length != "-") env = FakeEnvironment{{"CONTENT_LENGTH", c.content_length}};
    FakeInput input(c.pieces, c.max_piece);
    cgi::Request request(env, input);
    std::string have(request.content());
    EXPECT_TRUE(have == c.body && input.left() == c.left)
        << "input CONTENT_LENGTH " << c.content_length << " stdin " << visible(c.pieces) << " max piece "
        << c.max_piece << "\n have body " << visible(have) << " left " << visible(input.left())
        << "\n want body " << visible(c.body) << " left " << visible(c.left);
  }
}

TEST(Request, huge_content_length_with_short_body_costs_only_what_arrives) {
  FakeEnvironment env{{"CONTENT_LENGTH", "2147483647"}, {"REQUEST_METHOD", "POST"}};
  FakeInput input({"path=x&cnpj=1"});
  cgi::Request request(env, input);
  EXPECT_EQ(request.content(), "path=x&cnpj=1");
  // A buffer sized from CONTENT_LENGTH would show in the size asked for.
  EXPECT_LE(input.largest_request(), std::size_t{1} << 20) << "largest read asked for";
  // The content fields try once more for the missing bytes, no harder.
  int reads = input.reads();
  EXPECT_EQ(request.content_field("cnpj"), "1");
  EXPECT_EQ(input.reads(), reads + 1);
  EXPECT_LE(input.largest_request(), std::size_t{1} << 20) << "largest read asked for";
}

TEST(Request, content_fields_come_from_body_only_when_content_length_is_positive) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> pieces;
    std::string name;
    std::string value;
    int reads;  // reads of standard input once the field was read twice
  };
  const Case cases[] = {
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "3"}}, {"a=1"}, "a", "1", 1},
      // The method is never consulted.
      {{{"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "3"}}, {"a=1"}, "a", "1", 1},
      {{{"REQUEST_METHOD", "HEAD"}, {"CONTENT_LENGTH", "3"}}, {"a=1"}, "a", "1", 1},
      {{{"CONTENT_LENGTH", "3"}}, {"a=1"}, "a", "1", 1},
      // No usable content length: no content fields and no read, whatever
      // the method.
      {{{"REQUEST_METHOD", "POST"}}, {"a=1"}, "a", "", 0},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "0"}}, {"a=1"}, "a", "", 0},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "-3"}}, {"a=1"}, "a", "", 0},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "three"}}, {"a=1"}, "a", "", 0},
      {{{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", " 3 "}}, {"a=1"}, "a", "", 0},
      // A short body gets one more read of the missing bytes before it is
      // split, and only one.
      {{{"CONTENT_LENGTH", "7"}}, {"a=1", "", "&b=2"}, "b", "2", 3},
      {{{"CONTENT_LENGTH", "7"}}, {"a=1", "", "&b", "=2"}, "b", "", 3},
      {{{"CONTENT_LENGTH", "7"}}, {"a=1", "", "&b", "=2"}, "a", "1", 3},
      {{{"CONTENT_LENGTH", "7"}}, {"a=1"}, "a", "1", 3},
      // A body that is whole needs no more reads.
      {{{"CONTENT_LENGTH", "3"}}, {"a=1", "&b=2"}, "a", "1", 1},
      // The body is split only up to the content length.
      {{{"CONTENT_LENGTH", "3"}}, {"a=1&b=2"}, "b", "", 1},
  };
  for (const Case& c : cases) {
    FakeEnvironment env(c.env);
    FakeInput input(c.pieces);
    cgi::Request request(env, input);
    std::string have(request.content_field(c.name));
    std::string again(request.content_field(c.name));
    EXPECT_TRUE(have == c.value && again == c.value && input.reads() == c.reads)
        << "input " << env.describe() << "stdin " << visible(c.pieces) << " field " << c.name << "\n have "
        << visible(have) << " then " << visible(again) << " after " << input.reads() << " reads\n want "
        << visible(c.value) << " after " << c.reads << " reads";
  }
}

TEST(Request, whole_content_field_refuses_a_body_that_came_short) {
  struct Case {
    std::string content_length;
    std::vector<std::string> pieces;  // standard input, read by read
    std::optional<std::string> whole;  // whole_content_field("b"); nullopt: "Stream read error"
    std::string part;                  // content_field("b") on a request of its own
  };
  const Case cases[] = {
      {"7", {"a=1&b=2"}, "2", "2"},
      {"7", {"a=1&b=2&c=3"}, "2", "2"},
      // The one more read brings the rest: the body is whole.
      {"7", {"a=1", "", "&b=2"}, "2", "2"},
      // Still short after it: refused, though what arrived would split.
      {"7", {"a=1&b="}, std::nullopt, ""},
      {"7", {"a=1&b", "", "=", "2"}, std::nullopt, ""},
      {"100", {"a=1&b=2"}, std::nullopt, "2"},
      {"2147483647", {"a=1&b=2"}, std::nullopt, "2"},
      {"3", {}, std::nullopt, ""},
      // The read error comes before any decoding failure.
      {"10", {"b=%zz"}, std::nullopt, "(raised)"},
      // No content length, no body, nothing missing.
      {"0", {"b=2"}, "", ""},
      {"-", {"b=2"}, "", ""},
  };
  auto show = [](const std::optional<std::string>& v) { return v ? visible(*v) : "Stream read error"; };
  for (const Case& c : cases) {
    const FakeEnvironment env =
        c.content_length == "-" ? FakeEnvironment{} : FakeEnvironment{{"CONTENT_LENGTH", c.content_length}};
    FakeInput input(c.pieces);
    cgi::Request request(env, input);
    std::optional<std::string> first, second;
    auto read = [&](std::optional<std::string>& into) {
      try {
        into = std::string(request.whole_content_field("b"));
      } catch (const base::ReadError& e) {
        EXPECT_EQ(std::string(e.class_name()) + ": " + e.what(), "EReadError: Stream read error");
      }
    };
    read(first);
    read(second);
    // What the other actions read: the fields of what arrived.
    FakeInput again(c.pieces);
    cgi::Request other(env, again);
    std::string part;
    try {
      part = other.content_field("b");
    } catch (const cgi::DecodeError&) {
      part = "(raised)";
    }
    EXPECT_TRUE(first == c.whole && second == c.whole && part == c.part)
        << "input CONTENT_LENGTH " << c.content_length << " stdin " << visible(c.pieces) << "\n have "
        << show(first) << " then " << show(second) << ", split " << visible(part) << "\n want " << show(c.whole)
        << ", split " << visible(c.part);
  }
}

TEST(Request, query_and_content_fields_are_separate_lists) {
  FakeEnvironment env{{"QUERY_STRING", "a=q&only_query=1"}, {"CONTENT_LENGTH", "18"}};
  FakeInput input({"a=b&only_content=2"});
  cgi::Request request(env, input);
  EXPECT_EQ(request.query_field("A"), "q");
  EXPECT_EQ(request.content_field("A"), "b");
  EXPECT_EQ(request.query_field("only_content"), "");
  EXPECT_EQ(request.content_field("only_query"), "");
}

TEST(Request, first_undecodable_item_raises_whichever_field_is_asked_every_time) {
  struct Case {
    bool query;  // the query string, or else the body
    std::string text;
    std::string name;
    test::Raised raised;
  };
  const test::Raised convert{"DecodeError", "EConvertError", "Invalid URL encoded character (%zz) at position 3"};
  const test::Raised request_error{"DecodeError", "EWebRequestError",
                                   "Error decoding URL style (%XX) encoded string at position 3"};
  const Case cases[] = {
      {true, "a=1&b=%zz&c=3", "a", convert},
      {true, "a=1&b=%zz&c=3", "c", convert},
      {true, "a=1&b=%zz&c=3", "missing", convert},
      {true, "x=%4", "x", request_error},
      {false, "a=1&b=%zz&c=3", "a", convert},
      {false, "path=C%3A&m=%4", "path", request_error},
      {false, "x=%4&b=%zz", "b", request_error},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.query) {
      vars["QUERY_STRING"] = c.text;
    } else {
      vars["CONTENT_LENGTH"] = std::to_string(c.text.size());
    }
    FakeEnvironment env(vars);
    FakeInput input(c.query ? std::vector<std::string>{} : std::vector<std::string>{c.text});
    cgi::Request request(env, input);
    auto read = [&] { return c.query ? request.query_field(c.name) : request.content_field(c.name); };
    std::optional<test::Raised> first = test::raised_by(read);
    std::optional<test::Raised> second = test::raised_by(read);
    EXPECT_TRUE(first == c.raised && second == c.raised)
        << "input " << (c.query ? "query " : "body ") << visible(c.text) << " field " << c.name << "\n have "
        << visible(first) << " then " << visible(second) << "\n want " << visible(c.raised);
  }
}
