// Text sources on the POSIX host: loading and saving files, files larger than
// one read, and the file a loaded list holds.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "scratch_drives.h"
#include "test_support.h"
#include "tests/support/text_source_text.h"
#include "textfile/text_source.h"

using namespace std::literals;
using test::visible;

// Exercises textfile::TextSource on files of scratch drive C:, named in drive form. load_from_file
// splits the bytes into lines, so the list's text ends each line with CR LF and stops at the first
// NUL. text_size agrees with that text, and reading the text twice gives the same bytes.
// save_to_file writes exactly that text over a longer file. A failed load empties the list and
// raises the open error. A loaded list holds its file until the list is given other text or
// destroyed.
TEST(TextSource, loads_files_splitting_their_bytes) {
  test::ScratchDrives drives;
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // LF CR counts as two line ends, so "a\n\rb" has an empty middle line. Bytes after a NUL are
  // dropped even past a line end. A last line without an end gains CR LF.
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
    textfile::TextSource list;
    list.load_from_file(drives.drives(), "C:\\t.txt");
    std::string text = tests::text_of(list);
    std::uint64_t size = list.text_size();
    std::string again = tests::text_of(list);
    EXPECT_TRUE(text == c.text && size == text.size() && again == text)
        << "input " << visible(c.bytes) << "\n have " << visible(text) << " size " << size << " again "
        << visible(again) << "\n want " << visible(c.text);
  }
}

TEST(TextSource, reads_files_larger_than_one_read) {
  test::ScratchDrives drives;
  // A file is read in pieces of a power of two no larger than 1 MiB, so
  // 1 MiB is the end of some read whatever the size.
  const std::size_t chunk = std::size_t{1} << 20;
  struct Case {
    std::string what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"CR LF across the end of a read", std::string(chunk - 1, 'x') + "\r\ny\n",
       std::string(chunk - 1, 'x') + "\r\ny\r\n"},
      {"lone CR at the end of a read, CR LF after it", std::string(chunk - 1, 'x') + "\r\r\nz",
       std::string(chunk - 1, 'x') + "\r\n\r\nz\r\n"},
      {"LF CR across the end of a read", std::string(chunk - 1, 'x') + "\n\rz",
       std::string(chunk - 1, 'x') + "\r\n\r\nz\r\n"},
      {"NUL at the start of a read", std::string(chunk, 'x') + "\0rest\r\n"s,
       std::string(chunk, 'x') + "\r\n"},
      {"one line over several reads", std::string(2 * chunk + 5, 'x'), std::string(2 * chunk + 5, 'x') + "\r\n"},
      {"CR at the very end", std::string(chunk, 'x') + "\r", std::string(chunk, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    test::write_file(drives.c("big.txt"), c.bytes);
    textfile::TextSource list;
    list.load_from_file(drives.drives(), "C:\\big.txt");
    // Here text_size is asked before the text has been read, the opposite order from the first
    // test, so the size cannot depend on an earlier read.
    std::uint64_t size = list.text_size();
    std::string text = tests::text_of(list);
    std::string again = tests::text_of(list);
    // On failure only the last 8 bytes are shown, because the texts run past a megabyte.
    EXPECT_TRUE(text == c.text && again == c.text && size == c.text.size())
        << c.what << "\n have " << text.size() << " bytes, size " << size << ", tail "
        << visible(std::string_view(text).substr(text.size() > 8 ? text.size() - 8 : 0)) << "\n want "
        << c.text.size() << " bytes, tail " << visible(std::string_view(c.text).substr(c.text.size() - 8));
  }
}

TEST(TextSource, saves_the_text_of_the_list_exactly) {
  test::ScratchDrives drives;
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  // Saving splits the text by the same rules as loading. "a\r\r\nb\n\r" gives the lines a, empty,
  // b and empty, each written with CR LF, and everything from a NUL on is dropped.
  const Case cases[] = {
      {""sv, ""sv},
      {"abc"sv, "abc\r\n"sv},
      {"a\nb"sv, "a\r\nb\r\n"sv},
      {"a\r\r\nb\n\r"sv, "a\r\n\r\nb\r\n\r\n"sv},
      {"\r\n"sv, "\r\n"sv},
      {"a\0b\r\n"sv, "a\r\n"sv},
      {"\0abc"sv, ""sv},
      {"\xE7\xF5\x1a \t"sv, "\xE7\xF5\x1a \t\r\n"sv},
  };
  for (const Case& c : cases) {
    // The longer old content shows that saving truncates the file.
    test::write_file(drives.c("out.txt"), "old contents that are longer than any new one\r\n");
    textfile::TextSource list;
    list.set_text(c.text);
    list.save_to_file(drives.drives(), "C:\\out.txt");
    std::string have = test::read_file(drives.c("out.txt"));
    EXPECT_EQ(have, c.bytes) << "input " << visible(c.text) << "\n have " << visible(have) << "\n want "
                             << visible(c.bytes);
  }
  // Only out.txt remains, so saving leaves no other file beside it.
  EXPECT_EQ(visible(test::names_in(drives.c())), visible(std::set<std::string>{"out.txt"}));
}

TEST(TextSource, saves_a_loaded_file_elsewhere_with_crlf) {
  test::ScratchDrives drives;
  // The copy turns LF and CR into CR LF and stops before the NUL, while in.txt keeps its bytes.
  test::write_file(drives.c("in.txt"), "a\nb\rc\0d"s);
  textfile::TextSource list;
  list.load_from_file(drives.drives(), "C:\\in.txt");
  list.save_to_file(drives.drives(), "C:\\copy.txt");
  EXPECT_EQ(visible(test::read_file(drives.c("copy.txt"))), visible("a\r\nb\r\nc\r\n"));
  EXPECT_EQ(visible(test::read_file(drives.c("in.txt"))), visible("a\nb\rc\0d"s));
}

TEST(TextSource, failed_load_leaves_list_empty) {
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
    textfile::TextSource list;
    // Text set before the load must be gone once the load fails.
    list.set_text("before");
    std::optional<test::Raised> raised = test::raised_by([&] { list.load_from_file(drives.drives(), c.name); });
    std::string text = tests::text_of(list);
    EXPECT_TRUE(raised == c.raised && text.empty())
        << "input " << visible(c.name) << "\n have " << visible(raised) << " text " << visible(text) << "\n want "
        << visible(c.raised) << " text \"\"";
  }
}

// While reader holds t.txt from a load, saving there from other fails with "Resource temporarily
// unavailable". set_text on reader lets the file go, a second load takes it again, and leaving the
// block destroys reader and frees the file.
TEST(TextSource, loaded_list_holds_the_file_until_it_is_released) {
  test::ScratchDrives drives;
  test::write_file(drives.c("t.txt"), "old");
  textfile::TextSource other;
  other.set_text("new");
  {
    textfile::TextSource reader;
    reader.load_from_file(drives.drives(), "C:\\t.txt");
    EXPECT_EQ(visible(test::raised_by([&] { other.save_to_file(drives.drives(), "C:\\t.txt"); })),
              visible(test::create_error("C:\\t.txt", "Resource temporarily unavailable")));
    // Another source for the list lets the file go.
    reader.set_text("x");
    other.save_to_file(drives.drives(), "C:\\t.txt");
    EXPECT_EQ(test::read_file(drives.c("t.txt")), "new\r\n");
    reader.load_from_file(drives.drives(), "C:\\t.txt");
    EXPECT_EQ(visible(test::raised_by([&] { other.save_to_file(drives.drives(), "C:\\t.txt"); })),
              visible(test::create_error("C:\\t.txt", "Resource temporarily unavailable")));
  }
  other.set_text("newer");
  other.save_to_file(drives.drives(), "C:\\t.txt");
  EXPECT_EQ(test::read_file(drives.c("t.txt")), "newer\r\n");
}
