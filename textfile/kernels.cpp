// The byte loops of the text joiner at each instruction-set level: a
// reference loop for each, the rule a byte at a time, and the vector
// versions that must agree with it (tests/unit/textfile_kernels_test.cpp
// runs every level the machine has against the reference).

#include "textfile/kernels.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace textfile::kernels {

namespace {

// ------------------------------------------------------------ reference

// Where the bytes of a line stop: a break, or the NUL that ends the text.
bool is_stop(char c) noexcept { return c == '\r' || c == '\n' || c == '\0'; }

const char* find_line_end_reference(const char* p, const char* end) noexcept {
  for (; p != end; ++p) {
    if (is_stop(*p)) return p;
  }
  return end;
}

Reached copy_line_reference(const char* p, const char* end, char* out) noexcept {
  const char* q = find_line_end_reference(p, end);
  // An empty range may have no data at all, which memcpy() must not see.
  if (q == p) return {p, out};
  std::memcpy(out, p, static_cast<std::size_t>(q - p));
  return {q, out + (q - p)};
}

// Counts [p, end) into `c` up to the first NUL, and leaves p there (or at
// end).
void count_text_reference(const char*& p, const char* end, TextCount& c) noexcept {
  for (; p != end; ++p) {
    if (*p == '\r') {
      ++c.breaks;
      if (p + 1 != end && p[1] == '\n') ++c.pairs;
    } else if (*p == '\n') {
      ++c.breaks;
    } else if (*p == '\0') {
      return;
    }
  }
}

constexpr std::ptrdiff_t kBlock = 16;  // the block join_simple_blocks() works on

Reached join_simple_blocks_reference(const char* p, const char* end, char* out) noexcept {
  while (end - p >= kBlock) {
    bool has_cr = false;
    bool pairs_only = true;  // every CR followed by a LF and every LF preceded by a CR, in the block
    bool has_nul = false;
    for (std::ptrdiff_t i = 0; i < kBlock; ++i) {
      if (p[i] == '\r') {
        has_cr = true;
        if (i + 1 == kBlock || p[i + 1] != '\n') pairs_only = false;
      } else if (p[i] == '\n') {
        if (i == 0 || p[i - 1] != '\r') pairs_only = false;
      } else if (p[i] == '\0') {
        has_nul = true;
      }
    }
    if (has_nul) break;
    if (!has_cr) {
      for (std::ptrdiff_t i = 0; i < kBlock; ++i) {
        if (p[i] == '\n') *out++ = '\r';
        *out++ = p[i];
      }
    } else if (pairs_only) {
      std::memcpy(out, p, static_cast<std::size_t>(kBlock));
      out += kBlock;
    } else {
      break;
    }
    p += kBlock;
  }
  return {p, out};
}

#if defined(__SSE2__)

// ------------------------------------------------------------ SSE2

inline __m128i load16(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(char* p, __m128i v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bit i set where byte i of `v` is CR, LF or NUL.
inline unsigned stop_mask(__m128i v) noexcept {
  const __m128i is_cr = _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'));
  const __m128i is_lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
  const __m128i is_nul = _mm_cmpeq_epi8(v, _mm_setzero_si128());
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is_cr, is_lf), is_nul)));
}

const char* find_line_end_sse2(const char* p, const char* end) noexcept {
  // Sixteen bytes at a time: breaks are rare next to the bytes of a line.
  while (end - p >= 16) {
    const unsigned mask = stop_mask(load16(p));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return find_line_end_reference(p, end);
}

Reached copy_line_sse2(const char* p, const char* end, char* out) noexcept {
  // Copy sixteen bytes whatever they are, then keep only those before the
  // first stop: one move per block and no branch on line length.
  while (end - p >= 16) {
    const __m128i v = load16(p);
    const unsigned mask = stop_mask(v);
    store16(out, v);
    if (mask != 0) {
      const int before = __builtin_ctz(mask);
      return {p + before, out + before};
    }
    p += 16;
    out += 16;
  }
  return copy_line_reference(p, end, out);
}

// The counting loops keep one 8-bit counter per byte lane and empty them
// into the totals every kRounds blocks, before any of them can pass 255.
// A round's blocks are also looked through for a NUL, at the round's end:
// a round that holds one is left, uncounted, to the reference loop, which
// stops at the NUL.
constexpr int kRounds = 255;

inline std::uint64_t byte_total(__m128i counters) noexcept {
  const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
  return static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

// Counts sixteen bytes at a time while a byte is left after the block (the
// LF that may follow its last CR); leaves p at the rest, or at the start of
// the round that holds a NUL.
void count_text_sse2(const char*& p, const char* end, TextCount& c) noexcept {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 17) {
    const char* const round_start = p;
    __m128i breaks = zero;
    __m128i pairs = zero;
    __m128i nuls = zero;
    for (int round = 0; round < kRounds && end - p >= 17; ++round, p += 16) {
      const __m128i v = load16(p);
      const __m128i is_cr = _mm_cmpeq_epi8(v, cr);
      const __m128i is_lf = _mm_cmpeq_epi8(v, lf);
      const __m128i next_lf = _mm_cmpeq_epi8(load16(p + 1), lf);
      nuls = _mm_or_si128(nuls, _mm_cmpeq_epi8(v, zero));
      breaks = _mm_sub_epi8(breaks, _mm_or_si128(is_cr, is_lf));
      pairs = _mm_sub_epi8(pairs, _mm_and_si128(is_cr, next_lf));
    }
    if (_mm_movemask_epi8(nuls) != 0) {
      p = round_start;
      return;
    }
    c.breaks += byte_total(breaks);
    c.pairs += byte_total(pairs);
  }
}

// ------------------------------------------------------------ SSSE3

// Shuffles that turn eight bytes holding LFs (but no CR) into the same bytes
// with a CR before every LF: for each pattern of LFs, where each output byte
// comes from, what to add to make the first of a doubled LF a CR, and how
// many bytes come out.
struct Expansion {
  alignas(16) unsigned char from[256][16];
  alignas(16) unsigned char add[256][16];
  unsigned char length[256];
};

constexpr Expansion make_expansion() {
  Expansion e{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    unsigned o = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if ((lfs & (1u << j)) != 0) {
        e.from[lfs][o] = static_cast<unsigned char>(j);
        e.add[lfs][o] = '\r' - '\n';
        ++o;
      }
      e.from[lfs][o] = static_cast<unsigned char>(j);
      ++o;
    }
    for (; o < 16; ++o) e.from[lfs][o] = 0x80;  // zero
    e.length[lfs] = static_cast<unsigned char>(8 + __builtin_popcount(lfs));
  }
  return e;
}

constexpr Expansion kExpansion = make_expansion();

// One block of sixteen bytes at p, if it is simple: a block with no CR, LF
// or NUL goes out as it is; one with LFs but no CR through the tables
// above, eight bytes at a time; one of CR LF pairs as it is. Answers whether
// it was, having moved p and out past it.
__attribute__((target("ssse3"), always_inline)) inline bool join_block(const char*& p, char*& out) noexcept {
  const __m128i v = load16(p);
  const __m128i is_cr = _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'));
  const __m128i is_lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
  const __m128i is_nul = _mm_cmpeq_epi8(v, _mm_setzero_si128());
  const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(is_cr));
  const unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(is_lf));
  if (_mm_movemask_epi8(is_nul) != 0) return false;
  if (crs == 0) {
    if (lfs == 0) {
      store16(out, v);
      out += 16;
    } else {
      const __m128i* const from = reinterpret_cast<const __m128i*>(kExpansion.from);
      const __m128i* const add = reinterpret_cast<const __m128i*>(kExpansion.add);
      const unsigned lo = lfs & 0xff;
      const unsigned hi = lfs >> 8;
      store16(out, _mm_add_epi8(_mm_shuffle_epi8(v, _mm_load_si128(from + lo)), _mm_load_si128(add + lo)));
      out += kExpansion.length[lo];
      store16(out, _mm_add_epi8(_mm_shuffle_epi8(v, _mm_add_epi8(_mm_load_si128(from + hi), _mm_set1_epi8(8))),
                                _mm_load_si128(add + hi)));
      out += kExpansion.length[hi];
    }
  } else if (((crs << 1) & 0xffff) == lfs && (crs & 0x8000) == 0) {
    store16(out, v);
    out += 16;
  } else {
    return false;
  }
  p += 16;
  return true;
}

__attribute__((target("ssse3"))) Reached join_simple_blocks_ssse3(const char* p, const char* end, char* out) noexcept {
  while (end - p >= 16 && join_block(p, out)) {
  }
  return {p, out};
}

// ------------------------------------------------------------ AVX2

__attribute__((target("avx2"))) inline std::uint64_t byte_total_avx2(__m256i counters) noexcept {
  const __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
  return static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
}

// The same count as count_text_sse2(), thirty-two bytes at a time.
__attribute__((target("avx2"))) void count_text_avx2(const char*& p, const char* end, TextCount& c) noexcept {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  while (end - p >= 33) {
    const char* const round_start = p;
    __m256i breaks = zero;
    __m256i pairs = zero;
    __m256i nuls = zero;
    for (int round = 0; round < kRounds && end - p >= 33; ++round, p += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      const __m256i is_cr = _mm256_cmpeq_epi8(v, cr);
      nuls = _mm256_or_si256(nuls, _mm256_cmpeq_epi8(v, zero));
      breaks = _mm256_sub_epi8(breaks, _mm256_or_si256(is_cr, _mm256_cmpeq_epi8(v, lf)));
      pairs = _mm256_sub_epi8(pairs, _mm256_and_si256(is_cr, _mm256_cmpeq_epi8(next, lf)));
    }
    if (!_mm256_testz_si256(nuls, nuls)) {
      p = round_start;
      return;
    }
    c.breaks += byte_total_avx2(breaks);
    c.pairs += byte_total_avx2(pairs);
  }
}

// join_simple_blocks_ssse3(), with thirty-two bytes that hold no CR, LF or
// NUL (most of a text's bytes) going out as they are in one move.
__attribute__((target("avx2"))) Reached join_simple_blocks_avx2(const char* p, const char* end, char* out) noexcept {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  for (;;) {
    while (end - p >= 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i stops = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, lf)),
                                            _mm256_cmpeq_epi8(v, zero));
      if (!_mm256_testz_si256(stops, stops)) break;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
      p += 32;
      out += 32;
    }
    // The next sixteen bytes hold a stop, or so do the sixteen after them,
    // or fewer than 32 are left: a block at a time.
    if (end - p < 16 || !join_block(p, out)) return {p, out};
  }
}

#endif  // __SSE2__

}  // namespace

const char* name(Level level) noexcept {
  switch (level) {
    case Level::reference:
      return "reference";
    case Level::sse2:
      return "sse2";
    case Level::ssse3:
      return "ssse3";
    case Level::avx2:
      return "avx2";
  }
  return "?";
}

Level best_level() noexcept {
  static const Level best = [] {
#if defined(__SSE2__)
    // Every x86-64 processor has SSE2; AVX2 comes after SSSE3.
    if (__builtin_cpu_supports("avx2")) return Level::avx2;
    if (__builtin_cpu_supports("ssse3")) return Level::ssse3;
    return Level::sse2;
#else
    return Level::reference;
#endif
  }();
  return best;
}

const char* find_line_end([[maybe_unused]] Level level, const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  if (level != Level::reference) return find_line_end_sse2(p, end);
#endif
  return find_line_end_reference(p, end);
}

Reached copy_line([[maybe_unused]] Level level, const char* p, const char* end, char* out) noexcept {
#if defined(__SSE2__)
  if (level != Level::reference) return copy_line_sse2(p, end, out);
#endif
  return copy_line_reference(p, end, out);
}

TextCount count_text([[maybe_unused]] Level level, const char* p, const char* end) noexcept {
  TextCount c;
#if defined(__SSE2__)
  if (level == Level::avx2) count_text_avx2(p, end, c);
  if (level != Level::reference) count_text_sse2(p, end, c);
#endif
  // The rest: shorter than a block and the byte after it, or from the
  // round that holds the first NUL.
  count_text_reference(p, end, c);
  c.end = p;
  return c;
}

Reached join_simple_blocks([[maybe_unused]] Level level, const char* p, const char* end, char* out) noexcept {
#if defined(__SSE2__)
  if (level == Level::avx2) return join_simple_blocks_avx2(p, end, out);
  if (level == Level::ssse3) return join_simple_blocks_ssse3(p, end, out);
#endif
  return join_simple_blocks_reference(p, end, out);
}

}  // namespace textfile::kernels
