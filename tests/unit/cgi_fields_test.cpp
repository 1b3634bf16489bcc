// Field lists: how a query string or body splits into items, how each item
// is URL-decoded, and how a field is looked up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/fields.h"
#include "test_support.h"

using namespace std::literals;
using test::visible;

namespace {

std::vector<std::string> items_of(const cgi::FieldList& list) {
  std::vector<std::string> items;
  for (std::string_view item : list) items.emplace_back(item);
  if (items.size() != list.size()) ADD_FAILURE() << "size() " << list.size() << " for " << items.size() << " items";
  return items;
}

// The text split into items, decoded; or what building the list raised.
struct Split {
  std::vector<std::string> items;
  std::optional<test::Raised> raised;
};

Split split(std::string_view text) {
  Split s;
  s.raised = test::raised_by([&] { s.items = items_of(cgi::FieldList(cgi::Bytes(text))); });
  return s;
}

test::Raised convert_error(std::string_view message) {
  return {"DecodeError", "EConvertError", std::string(message)};
}
test::Raised request_error(std::string_view message) {
  return {"DecodeError", "EWebRequestError", std::string(message)};
}

}  // namespace

TEST(FieldList, splits_items_at_ampersand_cr_lf_and_quotes) {
  struct Case {
    std::string_view text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {""sv, {}},
      {"a=1"sv, {"a=1"}},
      {"a=1&b=2"sv, {"a=1", "b=2"}},
      // Every item counts, also an empty one; a final "&" makes none.
      {"a=1&&b=2"sv, {"a=1", "", "b=2"}},
      {"a=1&"sv, {"a=1"}},
      {"a=1&&"sv, {"a=1", ""}},
      {"&"sv, {""}},
      {"&a"sv, {"", "a"}},
      // CR and LF separate items and are skipped where an item would start.
      {"a=1\rb=2"sv, {"a=1", "b=2"}},
      {"a=1\nb=2"sv, {"a=1", "b=2"}},
      {"a=1\r\n\r\nb=2"sv, {"a=1", "b=2"}},
      {"\r\na=1"sv, {"a=1"}},
      {"a=1\r\n"sv, {"a=1"}},
      {"a=1&\r\n"sv, {"a=1"}},
      {"a=1\r&b=2"sv, {"a=1", "", "b=2"}},
      {"\r\n"sv, {}},
      // Blanks, tabs, ";" and the single quote are ordinary bytes.
      {"a b=1;c\t=2 "sv, {"a b=1;c\t=2 "}},
      {"a='x&y'"sv, {"a='x", "y'"}},
      // The first NUL ends the text.
      {"a=1\0&b=2"sv, {"a=1"}},
      {"a=1&b\0=2"sv, {"a=1", "b"}},
      {"\0a=1"sv, {}},
      // An item that opens with a double quote is the text between the
      // quotes; the next item starts right after the closing one.
      {"\"a=b\"&c=d"sv, {"a=b", "", "c=d"}},
      {"\"a=b\"c=d"sv, {"a=b", "c=d"}},
      {"\"a=b\"&"sv, {"a=b", ""}},
      {"\"a&b\r\nc\""sv, {"a&b\r\nc"}},
      {"\"a\"\"b\""sv, {"a", "b"}},
      {"\"a=x&y"sv, {"a=x&y"}},
      {"\""sv, {""}},
      {"\"a\0b\"&c"sv, {"a"}},
      // A quote later in the item keeps the quotes and the separators
      // between them; the one byte after the closing quote is skipped.
      {"a=\"x&y\"&b=1"sv, {"a=\"x&y\"", "b=1"}},
      {"a=\"x\"y&b=1"sv, {"a=\"x\"", "", "b=1"}},
      {"a=\"x\r\ny\"\rb=1"sv, {"a=\"x\r\ny\"", "b=1"}},
      {"a=\"x\"&"sv, {"a=\"x\""}},
      {"a=\"x\""sv, {"a=\"x\""}},
      {"a=\"x&y"sv, {"a=\"x&y"}},
      {"a=\""sv, {"a=\""}},
      // At most one quoted stretch per item.
      {"a=\"x\"\"y&z\"&b"sv, {"a=\"x\"", "y", "z\"&b"}},
  };
  for (const Case& c : cases) {
    Split have = split(c.text);
    EXPECT_TRUE(!have.raised && have.items == c.items)
        << "input " << visible(c.text) << "\n have " << visible(have.items) << " " << visible(have.raised)
        << "\n want " << visible(c.items);
  }
}

TEST(FieldList, url_decodes_each_item_or_raises_with_position_in_item) {
  struct Case {
    std::string_view text;
    std::vector<std::string> items;
    std::optional<test::Raised> raised;
  };
  const Case cases[] = {
      {"a+b=c+d"sv, {"a b=c d"}, {}},
      {"%%"sv, {"%"}, {}},
      {"a=%%"sv, {"a=%"}, {}},
      {"a%%"sv, {"a%"}, {}},
      {"%%%%"sv, {"%%"}, {}},
      {"a=100%%25"sv, {"a=100%25"}, {}},
      {"%41%62%3d%3D"sv, {"Ab=="}, {}},
      {"a=%2B%26%25"sv, {"a=+&%"}, {}},
      {"a=%00b"sv, {"a=\0b"s}, {}},
      {"a=%e3%E3"sv, {"a=\xE3\xE3"}, {}},
      {"a=b=c"sv, {"a=b=c"}, {}},
      {"a=\"q\"=;"sv, {"a=\"q\"", ";"}, {}},
      // Decoding follows splitting: a decoded "&", CR or LF stays in the item.
      {"a=%26b%0D%0A&c"sv, {"a=&b\r\n", "c"}, {}},
      {"%22a=1&b%22"sv, {"\"a=1", "b\""}, {}},
      // Two bytes after "%" that are not both hexadecimal digits.
      {"a=%zz"sv, {}, convert_error("Invalid URL encoded character (%zz) at position 3")},
      {"a=%4z"sv, {}, convert_error("Invalid URL encoded character (%4z) at position 3")},
      {"a=%z4"sv, {}, convert_error("Invalid URL encoded character (%z4) at position 3")},
      {"%g0=1"sv, {}, convert_error("Invalid URL encoded character (%g0) at position 1")},
      {"a+b=%%%zz"sv, {}, convert_error("Invalid URL encoded character (%zz) at position 7")},
      {"a=%+1"sv, {}, convert_error("Invalid URL encoded character (%+1) at position 3")},
      {"\"a=%\r\n\""sv, {}, convert_error("Invalid URL encoded character (%\r\n) at position 3")},
      // Fewer than two bytes after "%" in the item.
      {"a=%"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 3")},
      {"a=%4"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 3")},
      {"%"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 1")},
      {"a=%%%"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 5")},
      {"a=%%%4"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 5")},
      {"a=%4&b=1"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 3")},
      {"a=%4\rb=1"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 3")},
      {"a=%0\0" "0"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 3")},
      // Positions count within the item as split, not within the text; an
      // opening quote that was dropped is not counted, a later one is.
      {"x=1&a=%4"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 3")},
      {"x=1&\"a=%zz\""sv, {}, convert_error("Invalid URL encoded character (%zz) at position 3")},
      {"x=1&a=\"%zz\""sv, {}, convert_error("Invalid URL encoded character (%zz) at position 4")},
      // The first item that fails raises, whatever follows it.
      {"a=%4&b=%zz"sv, {}, request_error("Error decoding URL style (%XX) encoded string at position 3")},
      {"b=%zz&a=%4"sv, {}, convert_error("Invalid URL encoded character (%zz) at position 3")},
  };
  for (const Case& c : cases) {
    Split have = split(c.text);
    if (c.raised) have.items.clear();
    EXPECT_TRUE(have.items == c.items && have.raised == c.raised)
        << "input " << visible(c.text) << "\n have " << visible(have.items) << " " << visible(have.raised)
        << "\n want " << visible(c.items) << " " << visible(c.raised);
  }
}

TEST(FieldList, looks_up_first_item_by_name_ignoring_ascii_case) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view value;
  };
  const Case cases[] = {
      {"a=1"sv, "a"sv, "1"sv},
      {"A=1"sv, "a"sv, "1"sv},
      {"path=x"sv, "PATH"sv, "x"sv},
      {"PaTh=x"sv, "pAtH"sv, "x"sv},
      // The first item wins, whatever its case.
      {"a=1&a=2"sv, "a"sv, "1"sv},
      {"A=1&a=2"sv, "a"sv, "1"sv},
      {"b=1&a=2&a=3"sv, "a"sv, "2"sv},
      // Missing field and empty value both read as the empty text.
      {"b=2"sv, "a"sv, ""sv},
      {""sv, "a"sv, ""sv},
      {"a="sv, "a"sv, ""sv},
      {"a=&a=2"sv, "a"sv, ""sv},
      // Items without "=" are never found.
      {"a"sv, "a"sv, ""sv},
      {"a&a=5"sv, "a"sv, "5"sv},
      {"ab=1"sv, "a"sv, ""sv},
      {"a=1"sv, "ab"sv, ""sv},
      // The value is everything after the first "=".
      {"a=x=y"sv, "a"sv, "x=y"sv},
      {"n%3Dm=v"sv, "n"sv, "m=v"sv},
      {"\"a=1&b\"=2"sv, "a"sv, "1&b"sv},
      {"=5"sv, ""sv, "5"sv},
      // A leading or trailing blank is part of the name.
      {" b=2"sv, "b"sv, ""sv},
      {" b=2"sv, " b"sv, "2"sv},
      {"b =2"sv, "b"sv, ""sv},
      {"a+b=1"sv, "a b"sv, "1"sv},
      // A decoded NUL in the name ends the search for "=": never found.
      {"a%00b=1&a=2"sv, "a"sv, "2"sv},
      {"a%00b=1"sv, "a\0b"sv, ""sv},
      {"a%00=1"sv, "a"sv, ""sv},
      // A decoded NUL in the value stays, and so does what follows it.
      {"cnpj=1%002"sv, "cnpj"sv, "1\0" "2"sv},
      // Only the ASCII letters fold.
      {"\xC9=1"sv, "\xE9"sv, ""sv},
      {"\xC9=1"sv, "\xC9"sv, "1"sv},
      {"[=1"sv, "{"sv, ""sv},
      {"@=1"sv, "`"sv, ""sv},
      {"^=1"sv, "~"sv, ""sv},
  };
  for (const Case& c : cases) {
    cgi::FieldList list{cgi::Bytes(c.text)};
    std::string_view have = list.value(c.name);
    EXPECT_EQ(have, c.value) << "input " << visible(c.text) << " name " << visible(c.name) << "\n have "
                             << visible(have) << "\n want " << visible(c.value);
  }
}
