// Customer memos: the memo key, the memo directory and the memo file name.

#include <string>
#include <string_view>

#include "memo/memo.h"
#include "test_support.h"

using namespace std::literals;
using test::visible;

// Each case runs memo::digits_of and expects only the bytes '0' to '9' back, in their order.
// Leading zeros stay, so "000" is kept whole. Spaces, tabs, line breaks and an embedded NUL are
// dropped like any other byte. Multi-byte sequences give nothing even where they spell some other
// digit, so only the trailing "5" of the last such case survives.
TEST(Memo, digits_of_keeps_ascii_digits_in_order) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"7.8/9-0", "7890"},
      {"12.345.678/0001-90", "12345678000190"},
      {"7890", "7890"},
      {"", ""},
      {"abc", ""},
      {" 1 2\t3\r\n", "123"},
      {"1\0" "2"sv, "12"},
      {"0", "0"},
      {"000", "000"},
      // Only 0 to 9: no superscripts, full-width or other digits.
      {"\xB2\xB3\xB9", ""},
      {"\xEF\xBC\x91", ""},
      {"\xD9\xA1" "5", "5"},
      {"/:", ""},
  };
  for (const Case& c : cases) {
    std::string have = memo::digits_of(c.text);
    EXPECT_EQ(have, c.want) << "input " << visible(c.text) << "\n have " << visible(have) << "\n want "
                            << visible(c.want);
  }
}

// memo_directory adds one backslash unless the path already ends in one. A final "/" or a doubled
// "\\" is left as it is, and an empty path becomes "\\". memo_file_name joins that directory, the
// cnpj's digits and ".rtf", so "7.8/9-0" becomes "7890.rtf" and a cnpj with no digits leaves just
// ".rtf".
TEST(Memo, directory_ends_in_one_backslash_and_file_name_joins_key) {
  struct Case {
    std::string_view path;
    std::string_view cnpj;
    std::string_view directory;
    std::string_view file_name;
  };
  const Case cases[] = {
      {"C:\\Memos", "7.8/9-0", "C:\\Memos\\", "C:\\Memos\\7890.rtf"},
      {"C:\\Memos\\", "7.8/9-0", "C:\\Memos\\", "C:\\Memos\\7890.rtf"},
      {"C:\\Memos\\\\", "1", "C:\\Memos\\\\", "C:\\Memos\\\\1.rtf"},
      // Only the backslash counts: a final "/" still gets one.
      {"C:/Memos/", "1", "C:/Memos/\\", "C:/Memos/\\1.rtf"},
      {"/srv/memos", "1", "/srv/memos\\", "/srv/memos\\1.rtf"},
      // Nothing is trimmed.
      {" C:\\Memos ", " 1 ", " C:\\Memos \\", " C:\\Memos \\1.rtf"},
      {"\\", "1", "\\", "\\1.rtf"},
      // No digits: the file is ".rtf" in the directory.
      {"C:\\Memos", "", "C:\\Memos\\", "C:\\Memos\\.rtf"},
      {"C:\\Memos", "a-b", "C:\\Memos\\", "C:\\Memos\\.rtf"},
      {"", "1", "\\", "\\1.rtf"},
  };
  for (const Case& c : cases) {
    std::string directory = memo::memo_directory(c.path);
    std::string file_name = memo::memo_file_name(c.path, c.cnpj);
    // Both results are checked in one expectation so that a failure prints the directory and the
    // file name side by side.
    EXPECT_TRUE(directory == c.directory && file_name == c.file_name)
        << "input " << visible(c.path) << " " << visible(c.cnpj) << "\n have " << visible(directory) << " "
        << visible(file_name) << "\n want " << visible(c.directory) << " " << visible(c.file_name);
  }
}
