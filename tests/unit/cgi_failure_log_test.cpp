// The failure log's line: UTF-8 made from the program's Windows-1252 text,
// control bytes and undefined bytes escaped, at most 4096 bytes.

#include <string>

#include "cgi/failure_log.h"
#include "test_support.h"

using test::visible;

namespace {

const std::string kStart = "ZorvanWebServerMemo: setmemo: ";

// `count` copies of `unit`.
std::string times(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace

TEST(FailureLog, a_line_is_utf8_with_control_and_undefined_bytes_escaped) {
  struct Case {
    std::string message;
    std::string want;  // the line after kStart
  };
  const Case cases[] = {
      {"Stream write error", "Stream write error\n"},
      {"", "\n"},
      // C0 controls and DEL: one failure stays one line.
      {std::string("a\rb\nc\0d\x1b[31m\x7f", 13), "a\\x0db\\x0ac\\x00d\\x1b[31m\\x7f\n"},
      // 0x80 to 0x9F as Windows-1252 has them; the five it leaves undefined
      // would be C1 controls and are escaped.
      {"\x80\x82\x8A\x9B\x9F", "\xE2\x82\xAC\xE2\x80\x9A\xC5\xA0\xE2\x80\xBA\xC5\xB8\n"},
      {"\x81\x8D\x8F\x90\x9D", "\\x81\\x8d\\x8f\\x90\\x9d\n"},
      // From 0xA0 on, the byte is its Latin-1 character.
      {"N\xE3o \xA0\xE7\xFF", "N\xC3\xA3o \xC2\xA0\xC3\xA7\xC3\xBF\n"},
      // UTF-8 a caller sent is bytes like any other: a right-to-left
      // override comes out as three harmless characters.
      {"\xE2\x80\xAE", "\xC3\xA2\xE2\x82\xAC\xC2\xAE\n"},
  };
  for (const Case& c : cases) {
    std::string have = cgi::failure_line("setmemo", c.message);
    EXPECT_EQ(have, kStart + c.want) << "message " << visible(c.message) << "\n have " << visible(have);
  }
}

TEST(FailureLog, a_long_line_is_cut_between_characters_with_dots) {
  const std::size_t room = 4096 - kStart.size() - 1;  // text that fits before the line feed
  struct Case {
    const char* what;
    std::string message;
    std::string want;  // the line after kStart
  };
  const Case cases[] = {
      {"exactly full", std::string(room, 'a'), std::string(room, 'a') + "\n"},
      {"one byte over", std::string(room + 1, 'a'), std::string(room - 3, 'a') + "...\n"},
      {"a megabyte", std::string(1 << 20, 'a'), std::string(room - 3, 'a') + "...\n"},
      // Two-byte characters: the cut never splits one, so the line may end
      // a byte short of the limit.
      {"two-byte characters", times("\xE9", room), times("\xC3\xA9", (room - 3) / 2) + "...\n"},
      {"escapes", std::string(room, '\n'), times("\\x0a", (room - 3) / 4) + "...\n"},
  };
  for (const Case& c : cases) {
    std::string have = cgi::failure_line("setmemo", c.message);
    EXPECT_EQ(have, kStart + c.want) << c.what;
    EXPECT_LE(have.size(), 4096u) << c.what;
  }
}
