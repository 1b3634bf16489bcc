// Fuzz target: a query string or body split into fields, decoded, and looked
// up by name. Checked against a plain reference written from the splitting
// and decoding rules: the same items or the same decoding failure, no item
// longer than the text, and every item's name finding the first item of
// that name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/fields.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Checks the field list parser against a reference built here. reference_split cuts the text at
// its first NUL, skips CR and LF runs, splits on "&" with rules for double quotes, and decodes
// each item with decode, stopping at the first failure. LLVMFuzzerTestOneInput builds a
// cgi::FieldList from the same bytes and compares either the failure class and message or the
// whole item list. It then checks that value() finds, for every item holding a name, the first
// item of that name, with ASCII case ignored. Split carries both outcomes: the items decoded so
// far and, on failure, its class and message.
struct Split {
  std::vector<std::string> items;
  std::string error_class;  // empty when every item decodes
  std::string error_message;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex(char c) {
  // Called only after is_hex, so OR-ing 0x20 just lowercases A-F: 'B' becomes 'b', giving 11.
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Decodes one item as split; false and the message when it cannot be.
bool decode(std::string_view raw, std::string& out, Split& result) {
  out.clear();
  std::size_t r = 0;
  while (r < raw.size()) {
    char c = raw[r];
    if (c == '+') {
      out += ' ';
      r += 1;
      continue;
    }
    if (c != '%') {
      out += c;
      r += 1;
      continue;
    }
    // For raw "a%4" at r = 1 this is 3 - 1 - 1 = 1, too short for two hex digits, so the item
    // fails at position 2.
    std::size_t after = raw.size() - r - 1;  // bytes after the "%"
    // "%%" is tested before the length check, so a trailing "%%" decodes to "%" instead of
    // failing.
    if (after >= 1 && raw[r + 1] == '%') {
      out += '%';
      r += 2;
    } else if (after < 2) {
      result.error_class = "EWebRequestError";
      // Positions are 1-based and count within the raw item, not within the whole text.
      result.error_message = "Error decoding URL style (%XX) encoded string at position " + std::to_string(r + 1);
      return false;
    } else if (!is_hex(raw[r + 1]) || !is_hex(raw[r + 2])) {
      result.error_class = "EConvertError";
      // after >= 2 here, so the three bytes "%" plus two exist.
      result.error_message = "Invalid URL encoded character (" + std::string(raw.substr(r, 3)) + ") at position " +
                             std::to_string(r + 1);
      return false;
    } else {
      out += static_cast<char>(hex(raw[r + 1]) * 16 + hex(raw[r + 2]));
      r += 3;
    }
  }
  return true;
}

Split reference_split(std::string_view text) {
  Split result;
  // find returns npos when there is no NUL, and substr then keeps the whole text.
  text = text.substr(0, text.find('\0'));
  auto is_break = [](char c) { return c == '\r' || c == '\n'; };
  std::size_t pos = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (pos < n && is_break(text[pos])) ++pos;
    if (pos >= n) break;
    std::string_view raw;
    // A leading quote makes the item the text up to the closing quote, quotes dropped; pos lands
    // on the byte after it, so "\"a&b\"&c" yields "a&b", an empty item from the "&", then "c".
    if (text[pos] == '"') {
      std::size_t close = text.find('"', pos + 1);
      if (close == std::string_view::npos) {
        raw = text.substr(pos + 1);
        pos = n;
      } else {
        raw = text.substr(pos + 1, close - pos - 1);
        pos = close + 1;
      }
    } else {
      std::size_t i = pos;
      bool quoted = false;
      for (; i < n && text[i] != '&' && !is_break(text[i]); ++i) {
        // A quote inside an unquoted item keeps its quotes and runs through the closing one, then
        // pos skips one more byte: `a="x&y"&b` yields `a="x&y"` and `b`.
        if (text[i] != '"') continue;
        quoted = true;
        std::size_t close = text.find('"', i + 1);
        if (close == std::string_view::npos) {
          raw = text.substr(pos);
          pos = n;
        } else {
          raw = text.substr(pos, close + 1 - pos);
          pos = close + 2 > n ? n : close + 2;
        }
        break;
      }
      if (!quoted) {
        raw = text.substr(pos, i - pos);
        // Only "&" is consumed here; a CR or LF is left for the skip at the top of the loop.
        pos = (i < n && text[i] == '&') ? i + 1 : i;
      }
    }
    std::string item;
    // On failure the items gathered so far are kept, but the harness then compares only the error.
    if (!decode(raw, item, result)) return result;
    result.items.push_back(std::move(item));
  }
  return result;
}

// The name part of an item, when the item can be found by name at all: it
// holds an "=" with no NUL before it.
std::optional<std::string_view> name_of(std::string_view item) {
  for (std::size_t i = 0; i < item.size(); ++i) {
    if (item[i] == '\0') return std::nullopt;
    if (item[i] == '=') return item.substr(0, i);
  }
  return std::nullopt;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes outside A-Z, including those above 0x7F, are compared unchanged.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string swap_ascii_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Split want = reference_split(input);

  std::optional<cgi::FieldList> list;
  try {
    list.emplace(cgi::Bytes(input));
  } catch (const cgi::DecodeError& e) {
    fuzz::expect_equal("decoding failure as the rules say", input, std::string(e.class_name()) + ": " + e.what(),
                       want.error_class.empty() ? "(no failure)" : want.error_class + ": " + want.error_message);
    return 0;
  }
  // No exception was thrown, so the reference must also report no failure.
  fuzz::expect_equal("decoding failure as the rules say", input, "(no failure)",
                     want.error_class.empty() ? "(no failure)" : want.error_class + ": " + want.error_message);

  const std::vector<std::string_view> items(list->begin(), list->end());
  fuzz::expect_equal("size() counts the items", input, std::to_string(list->size()), std::to_string(items.size()));
  std::string have_items, want_items;
  // Brackets mark item boundaries, so "[a][b]" and "[ab]" compare as different.
  auto add = [](std::string& all, std::string_view item) { all.append("[").append(item).append("]"); };
  for (std::string_view item : items) add(have_items, item);
  for (const std::string& item : want.items) add(want_items, item);
  fuzz::expect_equal("items as the rules split and decode them", input, have_items, want_items);

  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string_view item = items[i];
    fuzz::expect(item.size() <= input.size(), "a decoded item is never longer than the text", input, item);
    std::optional<std::string_view> name = name_of(item);
    if (!name) continue;
    // The first item bearing this name, whatever the case of its letters.
    std::string_view first_value;
    // j runs up to i, so the item itself is always a match; its value is the text after the first
    // "=".
    for (std::size_t j = 0; j <= i; ++j) {
      std::optional<std::string_view> other = name_of(items[j]);
      if (other && same_ignoring_ascii_case(*other, *name)) {
        first_value = items[j].substr(other->size() + 1);
        break;
      }
    }
    fuzz::expect_equal("lookup finds the first item of the name", input, list->value(*name), first_value);
    // Swapping each letter's case checks that value() finds the same item whatever case the name
    // is asked in.
    fuzz::expect_equal("lookup ignores the case of ASCII letters", input, list->value(swap_ascii_case(*name)),
                       first_value);
  }
  return 0;
}
