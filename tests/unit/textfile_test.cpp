// Line lists: splitting a text into lines and joining them with CR LF, the
// same for a text that arrives in pieces, loading and saving files.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "textfile/line_list.h"

using namespace std::literals;
using test::visible;

namespace {

struct SplitCase {
  std::string_view text;
  std::vector<std::string> lines;
};

// The splitting and joining rule, one row per text.
const SplitCase kSplitCases[] = {
    {""sv, {}},
    {"abc"sv, {"abc"}},
    {"a\nb"sv, {"a", "b"}},
    {"a\r\nb"sv, {"a", "b"}},
    {"a\rb"sv, {"a", "b"}},
    {"a\r\nb\r\n"sv, {"a", "b"}},
    // LF CR and CR CR LF end two lines each.
    {"\n\r"sv, {"", ""}},
    {"a\n\rb"sv, {"a", "", "b"}},
    {"a\r\r\nb"sv, {"a", "", "b"}},
    {"\r\r"sv, {"", ""}},
    {"\n\n"sv, {"", ""}},
    {"\r\n\n"sv, {"", ""}},
    {"\r\n\r\n\r\n"sv, {"", "", ""}},
    // A final break adds no empty line.
    {"a\r\n"sv, {"a"}},
    {"a\n"sv, {"a"}},
    {"a\r"sv, {"a"}},
    {"a\r\n\r\n"sv, {"a", ""}},
    {"\r\n"sv, {""}},
    {"\r"sv, {""}},
    {"\n"sv, {""}},
    // The first NUL ends the text.
    {"a\0b"sv, {"a"}},
    {"a\0\r\nb"sv, {"a"}},
    {"a\r\n\0b"sv, {"a"}},
    {"a\r\0\nb"sv, {"a"}},
    {"a\r\n\0"sv, {"a"}},
    {"\0abc"sv, {}},
    {"\0"sv, {}},
    {"\0\r\n"sv, {}},
    // Lines are never trimmed and no byte is converted.
    {" a \t"sv, {" a \t"}},
    {"\xE3\x1a\xff\xef\xbb\xbf"sv, {"\xE3\x1a\xff\xef\xbb\xbf"}},
    {"a\x0b\x0c" "b"sv, {"a\x0b\x0c" "b"}},
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The text the joiner produces for `pieces`, fed one after the other.
std::string join_pieces(const std::vector<std::string_view>& pieces) {
  textfile::TextJoiner joiner;
  std::string out;
  auto emit = [&out](std::string_view run) { out += run; };
  for (std::string_view piece : pieces) joiner.feed(piece, emit);
  joiner.finish(emit);
  return out;
}

std::string show(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view p : pieces) out += visible(p) + " ";
  return out;
}

}  // namespace

TEST(LineList, splits_text_into_lines_and_joins_them_with_crlf) {
  for (const SplitCase& c : kSplitCases) {
    textfile::LineList list;
    list.set_text(c.text);
    std::vector<std::string> lines = list.lines();
    std::string text = list.text();
    std::uint64_t size = list.text_size();
    std::string want = joined(c.lines);
    EXPECT_TRUE(lines == c.lines && text == want && size == text.size())
        << "input " << visible(c.text) << "\n have " << visible(lines) << " text " << visible(text) << " size "
        << size << "\n want " << visible(c.lines) << " text " << visible(want) << " size " << want.size();
  }
}

TEST(TextJoiner, same_text_whatever_the_pieces) {
  for (const SplitCase& c : kSplitCases) {
    const std::string want = joined(c.lines);
    const std::size_t n = c.text.size();
    // Two and three pieces cut at every point, empty pieces included: a
    // CR at the end of one piece and its LF at the start of the next, or a
    // NUL at a piece's start, must not change the text.
    for (std::size_t i = 0; i <= n; ++i) {
      for (std::size_t j = i; j <= n; ++j) {
        std::vector<std::string_view> pieces = {c.text.substr(0, i), c.text.substr(i, j - i), c.text.substr(j)};
        std::string have = join_pieces(pieces);
        EXPECT_EQ(have, want) << "input " << show(pieces) << "\n have " << visible(have) << "\n want "
                              << visible(want);
      }
    }
    // One byte at a time, with an empty piece between any two.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < n; ++i) {
      bytes.push_back(c.text.substr(i, 1));
      bytes.push_back({});
    }
    std::string have = join_pieces(bytes);
    EXPECT_EQ(have, want) << "input " << show(bytes) << "\n have " << visible(have) << "\n want " << visible(want);
  }
}

TEST(TextJoiner, ignores_pieces_after_the_nul) {
  textfile::TextJoiner joiner;
  std::string out;
  auto emit = [&out](std::string_view run) { out += run; };
  EXPECT_TRUE(joiner.feed("a\r", emit));
  EXPECT_FALSE(joiner.feed("\0b"sv, emit));
  EXPECT_FALSE(joiner.feed("c\r\nd", emit));
  joiner.finish(emit);
  EXPECT_EQ(visible(out), visible("a\r\n"));
}
