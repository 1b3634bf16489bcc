// Line lists: splitting a text into lines and joining them with CR LF, the
// same for a text that arrives in pieces, loading and saving files.

#include <cstddef>
#include <filesystem>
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

TEST(LineList, loads_files_splitting_their_bytes) {
  test::ScratchDrives drives;
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"a\nb"sv, "a\r\nb\r\n"sv},
      {"a\r\nb\r\n"sv, "a\r\nb\r\n"sv},
      {"a\rb\r"sv, "a\r\nb\r\n"sv},
      {"a\n\rb"sv, "a\r\n\r\nb\r\n"sv},
      {"a\0b\r\n"sv, "a\r\n"sv},
      {"\0a\r\n"sv, ""sv},
      {""sv, ""sv},
      {"\r\n"sv, "\r\n"sv},
      {"\xEF\xBB\xBF<x/>\x1a"sv, "\xEF\xBB\xBF<x/>\x1a\r\n"sv},
  };
  for (const Case& c : cases) {
    test::write_file(drives.c("t.txt"), c.bytes);
    textfile::LineList list;
    list.load_from_file("C:\\t.txt");
    std::string text = list.text();
    std::uint64_t size = list.text_size();
    std::string again = list.text();
    EXPECT_TRUE(text == c.text && size == text.size() && again == text)
        << "input " << visible(c.bytes) << "\n have " << visible(text) << " size " << size << " again "
        << visible(again) << "\n want " << visible(c.text);
  }
}

TEST(LineList, reads_files_larger_than_one_read) {
  test::ScratchDrives drives;
  const std::size_t chunk = std::size_t{1} << 20;
  struct Case {
    std::string what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"CR LF across the end of the first read", std::string(chunk - 1, 'x') + "\r\ny\n",
       std::string(chunk - 1, 'x') + "\r\ny\r\n"},
      {"lone CR at the end of the first read, CR LF after it", std::string(chunk - 1, 'x') + "\r\r\nz",
       std::string(chunk - 1, 'x') + "\r\n\r\nz\r\n"},
      {"LF CR across the end of the first read", std::string(chunk - 1, 'x') + "\n\rz",
       std::string(chunk - 1, 'x') + "\r\n\r\nz\r\n"},
      {"NUL at the start of the second read", std::string(chunk, 'x') + "\0rest\r\n"s,
       std::string(chunk, 'x') + "\r\n"},
      {"one line over three reads", std::string(2 * chunk + 5, 'x'), std::string(2 * chunk + 5, 'x') + "\r\n"},
      {"CR at the very end", std::string(chunk, 'x') + "\r", std::string(chunk, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    test::write_file(drives.c("big.txt"), c.bytes);
    textfile::LineList list;
    list.load_from_file("C:\\big.txt");
    std::uint64_t size = list.text_size();
    std::string text = list.text();
    std::string again = list.text();
    EXPECT_TRUE(text == c.text && again == c.text && size == c.text.size())
        << c.what << "\n have " << text.size() << " bytes, size " << size << ", tail "
        << visible(std::string_view(text).substr(text.size() > 8 ? text.size() - 8 : 0)) << "\n want "
        << c.text.size() << " bytes, tail " << visible(std::string_view(c.text).substr(c.text.size() - 8));
  }
}

TEST(LineList, saves_the_text_of_the_list_exactly) {
  test::ScratchDrives drives;
  for (const SplitCase& c : kSplitCases) {
    test::write_file(drives.c("out.txt"), "old contents that are longer than any new one\r\n");
    textfile::LineList list;
    list.set_text(c.text);
    list.save_to_file("C:\\out.txt");
    std::string have = test::read_file(drives.c("out.txt"));
    std::string want = joined(c.lines);
    EXPECT_EQ(have, want) << "input " << visible(c.text) << "\n have " << visible(have) << "\n want "
                          << visible(want);
  }
  EXPECT_EQ(visible(test::names_in(drives.c())), visible(std::set<std::string>{"out.txt"}));
}

TEST(LineList, saves_a_loaded_file_elsewhere_with_crlf) {
  test::ScratchDrives drives;
  test::write_file(drives.c("in.txt"), "a\nb\rc\0d"s);
  textfile::LineList list;
  list.load_from_file("C:\\in.txt");
  list.save_to_file("C:\\copy.txt");
  EXPECT_EQ(visible(test::read_file(drives.c("copy.txt"))), visible("a\r\nb\r\nc\r\n"));
  EXPECT_EQ(visible(test::read_file(drives.c("in.txt"))), visible("a\nb\rc\0d"s));
}

TEST(LineList, failed_load_leaves_list_empty) {
  test::ScratchDrives drives;
  test::write_file(drives.c("t.txt"), "text");
  std::filesystem::create_directory(drives.c("dir"));
  struct Case {
    std::string name;
    test::Raised raised;
  };
  const Case cases[] = {
      {"C:\\missing.txt", test::open_error("C:\\missing.txt", "No such file or directory")},
      {"C:\\dir", test::open_error("C:\\dir", "Is a directory")},
  };
  for (const Case& c : cases) {
    textfile::LineList list;
    list.set_text("before");
    std::optional<test::Raised> raised = test::raised_by([&] { list.load_from_file(c.name); });
    std::string text = list.text();
    EXPECT_TRUE(raised == c.raised && text.empty())
        << "input " << visible(c.name) << "\n have " << visible(raised) << " text " << visible(text) << "\n want "
        << visible(c.raised) << " text \"\"";
  }
}

TEST(LineList, loaded_list_holds_the_file_until_it_is_released) {
  test::ScratchDrives drives;
  test::write_file(drives.c("t.txt"), "old");
  textfile::LineList other;
  other.set_text("new");
  {
    textfile::LineList reader;
    reader.load_from_file("C:\\t.txt");
    EXPECT_EQ(visible(test::raised_by([&] { other.save_to_file("C:\\t.txt"); })),
              visible(test::create_error("C:\\t.txt", "Resource temporarily unavailable")));
    // Another source for the list lets the file go.
    reader.set_text("x");
    other.save_to_file("C:\\t.txt");
    EXPECT_EQ(test::read_file(drives.c("t.txt")), "new\r\n");
    reader.load_from_file("C:\\t.txt");
    EXPECT_EQ(visible(test::raised_by([&] { other.save_to_file("C:\\t.txt"); })),
              visible(test::create_error("C:\\t.txt", "Resource temporarily unavailable")));
  }
  other.set_text("newer");
  other.save_to_file("C:\\t.txt");
  EXPECT_EQ(test::read_file(drives.c("t.txt")), "newer\r\n");
}
