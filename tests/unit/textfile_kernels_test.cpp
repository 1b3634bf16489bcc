// The byte loops under the text joiner at each instruction-set level, against
// their reference versions: texts that put breaks and NULs at and across the
// edges of 16- and 32-byte blocks, and texts long enough that the byte
// counters of the counting loops must be emptied on the way (with a NUL
// before, in and after such a round). Then the joiner itself with each level
// pinned, against the joiner at the reference level and against the plain
// conversion, fed in pieces cut where a break meets a piece's edge. A level
// this processor (or this build) lacks is skipped with its reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "textfile/kernels.h"
#include "textfile/text_source.h"

using namespace std::literals;
using test::visible;
namespace kernels = textfile::kernels;
using kernels::Level;

// A level in a test's name and messages: "sse2", not its bytes.
namespace textfile::kernels {
void PrintTo(Level level, std::ostream* out) { *out << name(level); }
}  // namespace textfile::kernels

namespace {

// `unit` over and over, cut at `size` bytes.
std::string repeated(std::string_view unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

struct Text {
  std::string what;
  std::string bytes;
};

// The texts every kernel runs on, each from every start up to 33 bytes in,
// so that every byte of them meets every place in a block.
std::vector<Text> edge_texts() {
  std::vector<Text> texts;
  struct Fill {
    const char* what;
    std::string_view unit;
  };
  const Fill fills[] = {
      {"no breaks", "abcdefghij"sv},
      {"all LF", "\n"sv},
      {"all CR LF", "\r\n"sv},
      {"lone CRs", "\r"sv},
      {"CR CR LF", "\r\r\n"sv},
      {"LF CR", "\n\r"sv},
      {"LF lines", "line\n"sv},
      {"CR LF lines", "a line\r\n"sv},
      // Bytes that are CR or LF but for their top bit, and NULs, which end
      // a text: every kernel stops at the first.
      {"NUL and high bytes", "\0\x80\xff\x8d\x8a\x7f"sv},
      {"high bytes", "\x80\xff\x8d\x8a\x7f\x01"sv},
      {"NUL and high bytes between breaks", "x\0\r\x8d\n\x8a\xff\r\n\0"sv},
      {"short mixed lines", "ab\ncd\r\nef\rg"sv},
  };
  const std::size_t lengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100};
  for (const Fill& fill : fills) {
    for (std::size_t n : lengths)
      texts.push_back({std::string(fill.what) + ", " + std::to_string(n), repeated(fill.unit, n)});
  }
  // One break where a 16- or 32-byte block ends: a CR last in a block with
  // its LF first in the next, and a lone CR last in a block.
  for (std::size_t at : {14u, 15u, 16u, 31u, 32u, 47u, 63u}) {
    std::string pair(80, 'x');
    pair[at] = '\r';
    pair[at + 1] = '\n';
    texts.push_back({"CR LF at " + std::to_string(at), pair});
    std::string lone(80, 'x');
    lone[at] = '\r';
    texts.push_back({"lone CR at " + std::to_string(at), lone});
  }
  // A NUL where a block begins or ends, in LF lines, in CR LF lines and in
  // a line without breaks: the text ends there.
  for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 63u}) {
    for (const char* unit : {"abc\n", "ab\r\n", "abcdefg"}) {
      std::string text = repeated(unit, 96);
      text[at] = '\0';
      texts.push_back({"NUL at " + std::to_string(at) + " in " + visible(unit), text});
    }
  }
  // Blocks that join simply, then one that does not, then simple ones again.
  texts.push_back({"LF lines, a lone CR, LF lines", repeated("abc\n", 256) + "x\ry" + repeated("abc\n", 80)});
  texts.push_back({"CR LF lines, a lone LF, CR LF lines", repeated("ab\r\n", 256) + "x\ny" + repeated("ab\r\n", 80)});
  // Every pattern of LFs in eight bytes, for the shuffle tables.
  std::string patterns;
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    for (unsigned j = 0; j < 8; ++j) patterns += (lfs & (1u << j)) != 0 ? '\n' : static_cast<char>('a' + j);
  }
  texts.push_back({"every pattern of LFs in eight bytes", patterns});
  // Past 255 rounds of a 16-byte and of a 32-byte block, full of breaks: the
  // 8-bit counters must be emptied before they wrap.
  const std::size_t long_sizes[] = {255 * 16 + 17, 255 * 32 + 33, 3 * 255 * 32 + 101};
  for (const char* unit : {"\r", "\n", "\r\n", "\r\r\n"}) {
    for (std::size_t n : long_sizes) texts.push_back({visible(unit) + " x " + std::to_string(n), repeated(unit, n)});
  }
  // A NUL in the first, the second and a later round of the counting loops
  // (a round holding one is left to the reference loop), and lines of the
  // memos the program serves (LF or CR LF) long enough for several rounds.
  for (std::size_t at : {100u, 255u * 16, 255u * 16 + 5, 255u * 32 - 1, 255u * 32 + 40, 2 * 255u * 32 + 7}) {
    std::string text = repeated("line of a memo\r\n", 3 * 255 * 32 + 50);
    text[at] = '\0';
    texts.push_back({"CR LF lines, NUL at " + std::to_string(at), text});
  }
  texts.push_back({"99 letters and LF", repeated(std::string(99, 'w') + "\n", 3 * 255 * 32 + 50)});
  texts.push_back({"99 letters and CR LF", repeated(std::string(99, 'w') + "\r\n", 3 * 255 * 32 + 50)});
  return texts;
}

// A copy of bytes in a heap block of exactly their size, so that a
// sanitizer sees a read or a write past the end.
struct Exact {
  explicit Exact(std::string_view bytes, std::size_t room) : data(std::make_unique_for_overwrite<char[]>(room)), size(room) {
    for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = bytes[i];
  }
  std::unique_ptr<char[]> data;
  std::size_t size;
  const char* begin() const { return data.get(); }
  const char* end() const { return data.get() + size; }
};

// What a kernel gave for one range: how far it moved, and the bytes written.
struct Output {
  std::ptrdiff_t consumed = 0;
  std::string written;
  bool operator==(const Output&) const = default;
};

std::string show(const Output& r) {
  std::string bytes = r.written.size() <= 120 ? visible(r.written) : std::to_string(r.written.size()) + " bytes";
  return "consumed " + std::to_string(r.consumed) + ", wrote " + bytes;
}

// Where two byte strings first differ, for a long text.
std::string first_difference(const std::string& have, const std::string& want) {
  std::size_t i = 0;
  while (i < have.size() && i < want.size() && have[i] == want[i]) ++i;
  return " (first difference at byte " + std::to_string(i) + ")";
}

Output run_copy_line(Level level, std::string_view bytes) {
  const Exact in(bytes, bytes.size());
  Exact out({}, bytes.size());  // the room copy_line() may write in
  const kernels::Reached r = kernels::copy_line(level, in.begin(), in.end(), out.data.get());
  return {r.p - in.begin(), std::string(out.data.get(), static_cast<std::size_t>(r.out - out.data.get()))};
}

Output run_join_simple_blocks(Level level, std::string_view bytes) {
  const Exact in(bytes, bytes.size());
  Exact out({}, 2 * bytes.size());  // the room join_simple_blocks() may write in
  const kernels::Reached r = kernels::join_simple_blocks(level, in.begin(), in.end(), out.data.get());
  return {r.p - in.begin(), std::string(out.data.get(), static_cast<std::size_t>(r.out - out.data.get()))};
}

class KernelLevel : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    if (GetParam() > kernels::best_level()) {
      GTEST_SKIP() << "level " << kernels::name(GetParam()) << " not run: "
                   << (kernels::best_level() == Level::reference ? "this build has no x86 vector code"
                                                                 : "this processor lacks it");
    }
  }
};

// The joined text of `text` fed to a joiner at `level` in two pieces cut at
// `cut`, and the size count() gives for the same pieces.
struct Joined {
  std::string text;
  std::uint64_t counted = 0;
};

// The same for `text` cut at each of `cuts` (ascending, each at most its
// size): the pieces a reader hands the joiner.
Joined join_pieces(Level level, std::string_view text, const std::vector<std::size_t>& cuts) {
  textfile::TextJoiner writer(level);
  textfile::TextJoiner counter(level);
  Joined j;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(text.size());
  for (std::size_t to : ends) {
    const std::string_view piece = text.substr(from, to - from);
    from = to;
    auto out = std::make_unique_for_overwrite<char[]>(textfile::TextJoiner::room_for(piece.size()));
    const char* end = writer.transform(piece, out.get());
    j.text.append(out.get(), static_cast<std::size_t>(end - out.get()));
    j.counted += counter.count(piece);
  }
  char closing[2];
  const char* end = writer.finish(closing);
  j.text.append(closing, static_cast<std::size_t>(end - closing));
  j.counted += counter.finish_size();
  return j;
}

Joined join_in_two(Level level, std::string_view text, std::size_t cut) { return join_pieces(level, text, {cut}); }

// The joining rule written as plainly as it reads, a byte at a time with
// nothing carried between pieces: the text up to its first NUL, each CR LF,
// lone CR and lone LF written as CR LF, and a last line without a break
// closed with one.
std::string plain_conversion(std::string_view text) {
  std::string out;
  bool open_line = false;
  for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      open_line = false;
    } else {
      out += text[i];
      open_line = true;
    }
  }
  if (open_line) out += "\r\n";
  return out;
}

}  // namespace

TEST_P(KernelLevel, kernels_give_what_the_reference_gives) {
  const Level level = GetParam();
  for (const Text& t : edge_texts()) {
    for (std::size_t start = 0; start <= t.bytes.size() && start <= 33; ++start) {
      const std::string_view bytes = std::string_view(t.bytes).substr(start);
      const std::string where = t.what + ", from byte " + std::to_string(start) + ", level " + kernels::name(level);
      const Exact in(bytes, bytes.size());

      const char* have_stop = kernels::find_line_end(level, in.begin(), in.end());
      const char* want_stop = kernels::find_line_end(Level::reference, in.begin(), in.end());
      EXPECT_EQ(have_stop - in.begin(), want_stop - in.begin()) << "find_line_end: " << where;

      const kernels::TextCount have_count = kernels::count_text(level, in.begin(), in.end());
      const kernels::TextCount want_count = kernels::count_text(Level::reference, in.begin(), in.end());
      EXPECT_TRUE(have_count.end == want_count.end && have_count.breaks == want_count.breaks &&
                  have_count.pairs == want_count.pairs)
          << "count_text: " << where << "\n have end " << have_count.end - in.begin() << ", " << have_count.breaks
          << " breaks, " << have_count.pairs << " pairs\n want end " << want_count.end - in.begin() << ", "
          << want_count.breaks << " breaks, " << want_count.pairs << " pairs";

      const Output have_copy = run_copy_line(level, bytes);
      const Output want_copy = run_copy_line(Level::reference, bytes);
      EXPECT_TRUE(have_copy == want_copy) << "copy_line: " << where << "\n have " << show(have_copy) << "\n want "
                                          << show(want_copy) << first_difference(have_copy.written, want_copy.written);

      const Output have_join = run_join_simple_blocks(level, bytes);
      const Output want_join = run_join_simple_blocks(Level::reference, bytes);
      EXPECT_TRUE(have_join == want_join)
          << "join_simple_blocks: " << where << "\n have " << show(have_join) << "\n want " << show(want_join)
          << first_difference(have_join.written, want_join.written);
      if (HasFailure()) return;  // one failing range is enough to read
    }
  }
}

TEST(Kernels, reference_follows_the_rule) {
  // The reference versions are the yardstick above; a few rows pin them.
  struct Case {
    std::string_view text;
    std::ptrdiff_t line_end;  // where find_line_end() stops
    std::ptrdiff_t text_end;  // where count_text() says the text ends
    std::uint64_t breaks, pairs;
    std::ptrdiff_t joined;  // bytes join_simple_blocks() takes
    std::string join_out;
  };
  const std::string lfs = repeated("abc\n", 128) + "x\ry" + std::string(20, 'z');
  const std::string nul_late = repeated("abc\n", 32) + "ab\0\ncd\r\n"s + std::string(20, 'z');
  const Case cases[] = {
      {""sv, 0, 0, 0, 0, 0, ""},
      {"abc"sv, 3, 3, 0, 0, 0, ""},
      {"a\r\nb\rc\n\r"sv, 1, 8, 5, 1, 0, ""},
      {"\r\r\n\n"sv, 0, 4, 4, 1, 0, ""},
      {"0123456789abcde\r\n"sv, 15, 17, 2, 1, 0, ""},  // CR last in the block: not simple
      {"0123456789abcd\r\nZ"sv, 14, 17, 2, 1, 16, "0123456789abcd\r\n"},
      {"0123456\n89abcde\nZ"sv, 7, 17, 2, 0, 16, "0123456\r\n89abcde\r\n"},
      {"\n123456789abcdef\r\n"sv, 0, 18, 3, 1, 16, "\r\n123456789abcdef"},
      {"\n12345\r\n89abcdef"sv, 0, 16, 3, 1, 0, ""},  // a LF without its CR beside a pair: not simple
      {"0123456789abcdefghijklmnopqrstuv"sv, 32, 32, 0, 0, 32, "0123456789abcdefghijklmnopqrstuv"},
      {lfs, 3, 151, 33, 0, 128, repeated("abc\r\n", 160)},
      // The first NUL ends the text: counting stops there, and so does
      // joining, at the block that holds it.
      {"ab\0\ncd"sv, 2, 2, 0, 0, 0, ""},
      {"\0"sv, 0, 0, 0, 0, 0, ""},
      {"a\r\0\n"sv, 1, 2, 1, 0, 0, ""},  // a CR before the NUL: no pair
      {"0123456789abcdef0123456789abcd\0f"sv, 30, 30, 0, 0, 16, "0123456789abcdef"},
      {nul_late, 3, 34, 8, 0, 32, repeated("abc\r\n", 40)},
  };
  for (const Case& c : cases) {
    const Exact in(c.text, c.text.size());
    const kernels::TextCount count = kernels::count_text(Level::reference, in.begin(), in.end());
    const Output join = run_join_simple_blocks(Level::reference, c.text);
    const std::ptrdiff_t line_end = kernels::find_line_end(Level::reference, in.begin(), in.end()) - in.begin();
    EXPECT_TRUE(line_end == c.line_end && count.end - in.begin() == c.text_end && count.breaks == c.breaks &&
                count.pairs == c.pairs && join.consumed == c.joined && join.written == c.join_out)
        << "input " << visible(c.text) << "\n have line end " << line_end << ", text end "
        << count.end - in.begin() << ", " << count.breaks << " breaks, " << count.pairs << " pairs, join "
        << show(join) << "\n want line end " << c.line_end << ", text end " << c.text_end << ", " << c.breaks
        << " breaks, " << c.pairs << " pairs, join consumed " << c.joined << ", wrote " << visible(c.join_out);
  }
}

TEST_P(KernelLevel, joiner_gives_the_same_text_at_every_level) {
  const Level level = GetParam();
  for (const Text& t : edge_texts()) {
    const std::size_t n = t.bytes.size();
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                            std::size_t{33}, n / 2, n - (n > 0 ? 1 : 0), n}) {
      if (cut > n) continue;
      const Joined want = join_in_two(Level::reference, t.bytes, cut);
      const Joined have = join_in_two(level, t.bytes, cut);
      EXPECT_TRUE(have.text == want.text && have.counted == want.counted && want.counted == want.text.size())
          << t.what << ", cut at " << cut << ", level " << kernels::name(level) << "\n have "
          << (have.text.size() <= 120 ? visible(have.text) : std::to_string(have.text.size()) + " bytes") << " counted "
          << have.counted << "\n want "
          << (want.text.size() <= 120 ? visible(want.text) : std::to_string(want.text.size()) + " bytes") << " counted "
          << want.counted << first_difference(have.text, want.text);
      if (HasFailure()) return;
    }
  }
}

// The places where a text sent a piece at a time goes wrong: a break that
// ends one piece and the LF that begins the next, at block edges and
// between pieces of every size; joined and counted at each level against
// the plain conversion.
TEST_P(KernelLevel, joiner_in_pieces_gives_the_plain_conversion) {
  const Level level = GetParam();
  const std::string letters15(15, 'a');
  const std::string lf_memo = repeated(std::string(99, 'w') + "\n", 300000);
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::size_t> cuts;
  };
  const std::vector<Case> cases = {
      {"an empty memo", "", {}},
      {"an empty memo, empty pieces", "", {0, 0}},
      {"one LF", "\n", {}},
      {"a memo of only LFs", std::string(1000, '\n'), {1, 16, 17, 500}},
      {"only LFs, a piece of each", std::string(40, '\n'), {1, 2, 3, 4, 5, 20, 31, 32, 33}},
      {"CR LF split across pieces", "abc\r\ndef\r\n", {4}},
      {"CR LF split at a block's end", letters15 + "\r\n" + letters15 + "\r\n", {16, 33}},
      {"CR LF split, LF alone in its piece", "ab\r\ncd", {3, 4}},
      {"CR LF split after an empty piece", "ab\r\ncd", {3, 3, 3}},
      {"CR CR LF split between the CRs", "ab\r\r\ncd", {3}},
      {"a lone CR", "a\rb", {}},
      {"a lone CR ending a piece", "ab\rcd\rX", {3, 6}},
      {"a lone CR ending the memo", "abc\r", {}},
      {"a lone CR ending the memo in its own piece", "abc\r", {3}},
      {"a lone CR, then an LF piece", "abc\r\r\n\n", {4, 5}},
      {"LF at a piece's end", "abc\ndef\n", {4}},
      {"LF at a piece's end, the last line open", "abc\ndef", {4}},
      {"LF at a block's end", letters15 + "\n" + letters15 + "\n" + "tail", {16, 32}},
      {"a NUL beginning a piece", "abc\n\0def\n"s, {4}},
      {"a NUL after a CR ending a piece", "abc\r\0\n"s, {4}},
      {"LF lines of 99 letters in slices", lf_memo, {100, 4096, 65536, 150000, 299999}},
  };
  for (const Case& c : cases) {
    const std::string want = plain_conversion(c.text);
    const Joined have = join_pieces(level, c.text, c.cuts);
    EXPECT_TRUE(have.text == want && have.counted == want.size())
        << c.what << ", level " << kernels::name(level) << "\n have "
        << (have.text.size() <= 120 ? visible(have.text) : std::to_string(have.text.size()) + " bytes")
        << " counted " << have.counted << "\n want "
        << (want.size() <= 120 ? visible(want) : std::to_string(want.size()) + " bytes")
        << first_difference(have.text, want);
  }
  // Every text of the kernels' own table, cut in two at a block's edges.
  for (const Text& t : edge_texts()) {
    const std::string want = plain_conversion(t.bytes);
    for (std::size_t cut : {std::size_t{0}, std::size_t{16}, std::size_t{33}, t.bytes.size() / 2}) {
      if (cut > t.bytes.size()) continue;
      const Joined have = join_in_two(level, t.bytes, cut);
      EXPECT_TRUE(have.text == want && have.counted == want.size())
          << t.what << ", cut at " << cut << ", level " << kernels::name(level) << first_difference(have.text, want);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelLevel,
                         ::testing::Values(Level::reference, Level::sse2, Level::ssse3, Level::avx2),
                         [](const ::testing::TestParamInfo<Level>& level) {
                           return std::string(kernels::name(level.param));
                         });
