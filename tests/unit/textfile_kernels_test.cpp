// The byte loops under the text joiner at each instruction-set level, against
// their reference versions: texts that put breaks at and across the edges of
// 16- and 32-byte blocks, and texts long enough that the byte counters of the
// counting loops must be emptied on the way. Then the joiner itself with each
// level pinned, against the joiner at the reference level. A level this
// processor (or this build) lacks is skipped with its reason.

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
      // Bytes that are CR or LF but for their top bit, and NULs, which the
      // kernels treat as any other byte.
      {"NUL and high bytes", "\0\x80\xff\x8d\x8a\x7f"sv},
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

Joined join_in_two(Level level, std::string_view text, std::size_t cut) {
  textfile::TextJoiner writer(level);
  textfile::TextJoiner counter(level);
  Joined j;
  for (std::string_view piece : {text.substr(0, cut), text.substr(cut)}) {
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

}  // namespace

TEST_P(KernelLevel, kernels_give_what_the_reference_gives) {
  const Level level = GetParam();
  for (const Text& t : edge_texts()) {
    for (std::size_t start = 0; start <= t.bytes.size() && start <= 33; ++start) {
      const std::string_view bytes = std::string_view(t.bytes).substr(start);
      const std::string where = t.what + ", from byte " + std::to_string(start) + ", level " + kernels::name(level);
      const Exact in(bytes, bytes.size());

      const char* have_break = kernels::find_break(level, in.begin(), in.end());
      const char* want_break = kernels::find_break(Level::reference, in.begin(), in.end());
      EXPECT_EQ(have_break - in.begin(), want_break - in.begin()) << "find_break: " << where;

      const kernels::BreakCount have_count = kernels::count_breaks(level, in.begin(), in.end());
      const kernels::BreakCount want_count = kernels::count_breaks(Level::reference, in.begin(), in.end());
      EXPECT_TRUE(have_count.breaks == want_count.breaks && have_count.pairs == want_count.pairs)
          << "count_breaks: " << where << "\n have " << have_count.breaks << " breaks, " << have_count.pairs
          << " pairs\n want " << want_count.breaks << " breaks, " << want_count.pairs << " pairs";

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
    std::ptrdiff_t first_break;
    std::uint64_t breaks, pairs;
    std::ptrdiff_t joined;  // bytes join_simple_blocks() takes
    std::string join_out;
  };
  const std::string lfs = repeated("abc\n", 128) + "x\ry" + std::string(20, 'z');
  const Case cases[] = {
      {""sv, 0, 0, 0, 0, ""},
      {"abc"sv, 3, 0, 0, 0, ""},
      {"a\r\nb\rc\n\r"sv, 1, 5, 1, 0, ""},
      {"\r\r\n\n"sv, 0, 4, 1, 0, ""},
      {"0123456789abcde\r\n"sv, 15, 2, 1, 0, ""},  // CR last in the block: not simple
      {"0123456789abcd\r\nZ"sv, 14, 2, 1, 16, "0123456789abcd\r\n"},
      {"0123456\n89abcde\nZ"sv, 7, 2, 0, 16, "0123456\r\n89abcde\r\n"},
      {"\n123456789abcdef\r\n"sv, 0, 3, 1, 16, "\r\n123456789abcdef"},
      {"\n12345\r\n89abcdef"sv, 0, 3, 1, 0, ""},  // a LF without its CR beside a pair: not simple
      {lfs, 3, 33, 0, 128, repeated("abc\r\n", 160)},
  };
  for (const Case& c : cases) {
    const Exact in(c.text, c.text.size());
    const kernels::BreakCount count = kernels::count_breaks(Level::reference, in.begin(), in.end());
    const Output join = run_join_simple_blocks(Level::reference, c.text);
    EXPECT_TRUE(kernels::find_break(Level::reference, in.begin(), in.end()) - in.begin() == c.first_break &&
                count.breaks == c.breaks && count.pairs == c.pairs && join.consumed == c.joined &&
                join.written == c.join_out)
        << "input " << visible(c.text) << "\n have break at "
        << kernels::find_break(Level::reference, in.begin(), in.end()) - in.begin() << ", " << count.breaks
        << " breaks, " << count.pairs << " pairs, join " << show(join) << "\n want break at " << c.first_break << ", "
        << c.breaks << " breaks, " << c.pairs << " pairs, join consumed " << c.joined << ", wrote "
        << visible(c.join_out);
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

INSTANTIATE_TEST_SUITE_P(Kernels, KernelLevel,
                         ::testing::Values(Level::reference, Level::sse2, Level::ssse3, Level::avx2),
                         [](const ::testing::TestParamInfo<Level>& level) {
                           return std::string(kernels::name(level.param));
                         });
