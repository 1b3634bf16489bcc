// The byte loops under the text joiner: finding where a line stops, copying
// the bytes of a line, counting a text's breaks and CR LF pairs up to its
// first NUL, and joining blocks whose breaks are all simple. Each has a
// plain reference version and, on x86, versions that use SSE2, SSSE3 or
// AVX2. Each takes the level to run at: the joiner's is the best level the
// processor supports, unless a test gives it a lower one.
#pragma once

#include <cstdint>

namespace textfile::kernels {

// Instruction-set levels, each including the ones before it. A build for a
// processor other than x86 has only the reference level.
enum class Level { reference, sse2, ssse3, avx2 };

// The name of a level, for messages: "reference", "sse2", ...
const char* name(Level level) noexcept;

// The best level this processor and this build support. Asked once.
Level best_level() noexcept;

// Every kernel below takes the level to run at, which must be at most
// best_level(); each level gives the same results as the reference. A NUL
// ends a text: every kernel stops at the first one, and takes nothing from
// it on.

// The first CR, LF or NUL in [p, end), or end: where the bytes of a line
// stop.
const char* find_line_end(Level level, const char* p, const char* end) noexcept;

// Where a kernel that writes stopped: in its input and in its output. (Both
// come back by value: a pointer passed by reference would have to be read
// again after every byte written, since a char may alias it.)
struct Reached {
  const char* p;
  char* out;
};

// Copies the bytes of [p, end) that come before its first CR, LF or NUL to
// `out` and returns where they end in both. It may write bytes past the
// ones it copies, but nothing beyond out + (end - p).
Reached copy_line(Level level, const char* p, const char* end, char* out) noexcept;

// The text of [p, end): where it ends (its first NUL, or end), how many of
// its bytes are CR or LF, and how many of its CRs have a LF right after
// them (a CR last in the range has none).
struct TextCount {
  const char* end = nullptr;
  std::uint64_t breaks = 0;
  std::uint64_t pairs = 0;
};
TextCount count_text(Level level, const char* p, const char* end) noexcept;

// Joins blocks of sixteen bytes at `p` for as long as each is simple: no
// NUL, and either no CR (each LF becomes CR LF, other bytes are copied) or
// every CR followed by a LF and every LF preceded by a CR within the block
// (copied as it is). Stops at the first other block, or when fewer than
// sixteen bytes are left, and returns where it stopped in both. It may
// write bytes past the ones it joins, but nothing beyond
// out + 2 * (end - p). Below the SSSE3 level this is the reference loop, a
// byte at a time: the joiner uses it from that level up only.
Reached join_simple_blocks(Level level, const char* p, const char* end, char* out) noexcept;

}  // namespace textfile::kernels
