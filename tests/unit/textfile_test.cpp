// Text sources: splitting a text into lines and joining them with CR LF, and
// the same for a text that arrives in pieces, cut anywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "tests/support/line_list_text.h"
#include "textfile/text_source.h"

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
    // Long enough for the block-wise paths: breaks at and across the edges
    // of 16- and 32-byte blocks.
    {"0123456789abcde\r\n0123456789abcd\r\n"sv, {"0123456789abcde", "0123456789abcd"}},
    {"0123456789abcdef\n0123456789abcdef\r0123456789abcdef"sv,
     {"0123456789abcdef", "0123456789abcdef", "0123456789abcdef"}},
    {"a\nb\nc\nd\ne\nf\ng\nh\n\ni\nj\nk\nl\nm\nn\no\np\n"sv,
     {"a", "b", "c", "d", "e", "f", "g", "h", "", "i", "j", "k", "l", "m", "n", "o", "p"}},
    {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nab\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r"sv,
     {"", "", "", "", "", "", "", "", "ab", "", "", "", "", "", "", ""}},
    {"\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r"sv,
     {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}},
    {"x\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\ny"sv,
     {"x", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
      "", "", "", "", "", "y"}},
    {"0123456789abcdefghijklmnopqrstuv\r\nwxyz\n0123456789abcdefghijklmnopqrstu\r"sv,
     {"0123456789abcdefghijklmnopqrstuv", "wxyz", "0123456789abcdefghijklmnopqrstu"}},
    {"0123456789abcdefghij\0klmnopqrstuvwxyz\r\n0123456789"sv, {"0123456789abcdefghij"}},
    {"0123456789\r\nabcdefghij\r\nklmnopqrstu\r\0\nvwxyz0123456789"sv,
     {"0123456789", "abcdefghij", "klmnopqrstu"}},
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The splitting rule stated step by step, byte by byte: the model the
// generated texts below are checked against.
std::vector<std::string> lines_by_rule(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < text.size() && text[i] != '\0') {
    std::size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n' && text[j] != '\0') ++j;
    lines.emplace_back(text.substr(i, j - i));
    i = j;
    if (i < text.size() && text[i] == '\r') {
      ++i;
      if (i < text.size() && text[i] == '\n') ++i;
    } else if (i < text.size() && text[i] == '\n') {
      ++i;
    }
  }
  return lines;
}

// Texts of every kind of line-break density, the same on every run.
std::vector<std::string> generated_texts() {
  const char* const alphabets[] = {"xy\r\n", "x\n", "x\r", "\r\n", "xxxxxxxxxxxxxxx\n", "xxxx\r\n\r", "x\r\n\n\r"};
  std::vector<std::string> texts;
  std::uint32_t seed = 12345;
  for (const char* alphabet : alphabets) {
    std::string_view letters(alphabet);
    for (int copy = 0; copy < 2; ++copy) {
      std::string text;
      for (int i = 0; i < 120; ++i) {
        seed = seed * 1103515245u + 12345u;
        text += letters[(seed >> 16) % letters.size()];
      }
      texts.push_back(text);
    }
  }
  // A NUL somewhere in the middle of a long text.
  texts.push_back(texts[0].substr(0, 70) + '\0' + texts[1].substr(0, 40));
  return texts;
}

// What the joiner makes of `pieces`, fed one after the other: the bytes
// transform() writes and the size count() gives for the same pieces.
struct Joined {
  std::string text;
  std::uint64_t counted = 0;
};

Joined join_pieces(const std::vector<std::string_view>& pieces) {
  textfile::TextJoiner writer;
  textfile::TextJoiner counter;
  Joined j;
  for (std::string_view piece : pieces) {
    // Exactly the room asked for, so that a sanitizer sees a write past it.
    auto out = std::make_unique_for_overwrite<char[]>(textfile::TextJoiner::room_for(piece.size()));
    char* end = writer.transform(piece, out.get());
    j.text.append(out.get(), static_cast<std::size_t>(end - out.get()));
    j.counted += counter.count(piece);
  }
  auto out = std::make_unique_for_overwrite<char[]>(2);
  char* end = writer.finish(out.get());
  j.text.append(out.get(), static_cast<std::size_t>(end - out.get()));
  j.counted += counter.finish_size();
  return j;
}

std::string show(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view p : pieces) out += visible(p) + " ";
  return out;
}

// Feeds `text` to the joiner cut into two and three pieces at every point
// (empty pieces included) and one byte at a time: a CR at the end of one
// piece and its LF at the start of the next, a NUL at a piece's start, or a
// block cut short must not change the text or its size.
void expect_same_whatever_the_pieces(std::string_view text, const std::string& want) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = i; j <= n; ++j) {
      std::vector<std::string_view> pieces = {text.substr(0, i), text.substr(i, j - i), text.substr(j)};
      Joined have = join_pieces(pieces);
      if (have.text != want || have.counted != want.size()) {
        ADD_FAILURE() << "input " << show(pieces) << "\n have " << visible(have.text) << " counted " << have.counted
                      << "\n want " << visible(want) << " size " << want.size();
        return;  // one failure per text is enough to read
      }
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < n; ++i) {
    bytes.push_back(text.substr(i, 1));
    bytes.push_back({});
  }
  Joined have = join_pieces(bytes);
  EXPECT_TRUE(have.text == want && have.counted == want.size())
      << "input " << show(bytes) << "\n have " << visible(have.text) << " counted " << have.counted << "\n want "
      << visible(want) << " size " << want.size();
}

}  // namespace

TEST(TextSource, splits_text_into_lines_and_joins_them_with_crlf) {
  for (const SplitCase& c : kSplitCases) {
    textfile::TextSource list;
    list.set_text(c.text);
    std::vector<std::string> lines = tests::lines_of(list);
    std::string text = tests::text_of(list);
    std::uint64_t size = list.text_size();
    std::string want = joined(c.lines);
    EXPECT_TRUE(lines == c.lines && text == want && size == text.size())
        << "input " << visible(c.text) << "\n have " << visible(lines) << " text " << visible(text) << " size "
        << size << "\n want " << visible(c.lines) << " text " << visible(want) << " size " << want.size();
    // The model the generated texts are checked against agrees with the table.
    EXPECT_EQ(visible(lines_by_rule(c.text)), visible(c.lines)) << "model, input " << visible(c.text);
  }
}

TEST(TextSource, empty_text_without_data) {
  // What a missing field reads as: an empty view that points nowhere.
  textfile::TextSource list;
  list.set_text(std::string_view());
  EXPECT_EQ(tests::text_of(list), "");
  EXPECT_EQ(list.text_size(), 0u);
  EXPECT_TRUE(tests::lines_of(list).empty());
  const Joined have = join_pieces({std::string_view(), "a", std::string_view()});
  EXPECT_TRUE(have.text == "a\r\n" && have.counted == 3) << "have " << visible(have.text) << " counted " << have.counted;
}

TEST(TextJoiner, same_text_whatever_the_pieces) {
  for (const SplitCase& c : kSplitCases) expect_same_whatever_the_pieces(c.text, joined(c.lines));
}

TEST(TextJoiner, generated_texts_follow_the_rule_whatever_the_pieces) {
  for (const std::string& text : generated_texts()) {
    const std::string want = joined(lines_by_rule(text));
    textfile::TextSource list;
    list.set_text(text);
    std::string have = tests::text_of(list);
    EXPECT_TRUE(have == want && list.text_size() == want.size())
        << "input " << visible(text) << "\n have " << visible(have) << " size " << list.text_size() << "\n want "
        << visible(want);
    expect_same_whatever_the_pieces(text, want);
  }
}

TEST(TextJoiner, ignores_pieces_after_the_nul) {
  const Joined have = join_pieces({"a\r", "\0b"sv, "c\r\nd", "e"});
  EXPECT_TRUE(have.text == "a\r\n" && have.counted == 3)
      << "have " << visible(have.text) << " counted " << have.counted;
  textfile::TextJoiner joiner;
  char out[64];
  joiner.transform("a", out);
  EXPECT_FALSE(joiner.ended());
  joiner.transform("b\0c"sv, out);
  EXPECT_TRUE(joiner.ended());
}

TEST(TextSource, texts_longer_than_one_slice) {
  // The list joins its text a slice at a time (256 KiB): breaks at and
  // across the edge of a slice.
  const std::size_t slice = std::size_t{1} << 18;
  struct Case {
    std::string what;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"CR LF across the edge", std::string(slice - 1, 'x') + "\r\ny\n", std::string(slice - 1, 'x') + "\r\ny\r\n"},
      {"CR at the edge, CR LF after it", std::string(slice - 1, 'x') + "\r\r\nz",
       std::string(slice - 1, 'x') + "\r\n\r\nz\r\n"},
      {"a lone CR last in the slice", std::string(slice - 1, 'x') + "\ry", std::string(slice - 1, 'x') + "\r\ny\r\n"},
      {"LF last in the slice", std::string(slice - 1, 'x') + "\ny\n", std::string(slice - 1, 'x') + "\r\ny\r\n"},
      {"NUL first in the second slice", std::string(slice, 'x') + "\0rest"s, std::string(slice, 'x') + "\r\n"},
      {"one line over three slices", std::string(2 * slice + 5, 'x'), std::string(2 * slice + 5, 'x') + "\r\n"},
      {"LF only", std::string(3 * slice, '\n'), [&] {
         std::string s;
         for (std::size_t i = 0; i < 3 * slice; ++i) s += "\r\n";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    textfile::TextSource list;
    list.set_text(c.text);
    std::string have = tests::text_of(list);
    std::uint64_t size = list.text_size();
    EXPECT_TRUE(have == c.want && size == c.want.size())
        << c.what << "\n have " << have.size() << " bytes, size " << size << "\n want " << c.want.size()
        << " bytes";
  }
}
