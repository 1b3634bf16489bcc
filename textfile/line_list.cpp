// Line lists: splitting, joining, loading and saving.

#include "textfile/line_list.h"

#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace textfile {

namespace {

#if defined(__SSE2__)
inline __m128i load16(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(char* p, __m128i v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// The first CR or LF in [p, end), or end.
const char* find_break(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time: breaks are rare next to the bytes of a line.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i v = load16(p);
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\r' || *p == '\n') return p;
  }
  return end;
}

#if defined(__SSE2__)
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
  for (int lfs = 0; lfs < 256; ++lfs) {
    int o = 0;
    for (int j = 0; j < 8; ++j) {
      if ((lfs & (1 << j)) != 0) {
        e.from[lfs][o] = static_cast<unsigned char>(j);
        e.add[lfs][o] = '\r' - '\n';
        ++o;
      }
      e.from[lfs][o] = static_cast<unsigned char>(j);
      ++o;
    }
    for (; o < 16; ++o) e.from[lfs][o] = 0x80;  // zero
    e.length[lfs] = static_cast<unsigned char>(8 + __builtin_popcount(static_cast<unsigned>(lfs)));
  }
  return e;
}

constexpr Expansion kExpansion = make_expansion();

// Joins blocks of sixteen bytes at p for as long as each is simple: breaks
// that are all LF (each becomes CR LF), or all CR LF pairs within the block
// (copied as they are). Stops at the first other block, or when fewer than
// sixteen bytes are left. Needs SSSE3 for the byte shuffle.
__attribute__((target("ssse3"))) void join_simple_blocks(const char*& p, const char* end, char*& out) noexcept {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i eight = _mm_set1_epi8(8);
  while (end - p >= 16) {
    const __m128i v = load16(p);
    const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    const unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    if (crs == 0) {
      const unsigned lo = lfs & 0xff;
      const unsigned hi = lfs >> 8;
      const __m128i* from = reinterpret_cast<const __m128i*>(kExpansion.from);
      const __m128i* add = reinterpret_cast<const __m128i*>(kExpansion.add);
      store16(out, _mm_add_epi8(_mm_shuffle_epi8(v, _mm_load_si128(from + lo)), _mm_load_si128(add + lo)));
      out += kExpansion.length[lo];
      store16(out, _mm_add_epi8(_mm_shuffle_epi8(v, _mm_add_epi8(_mm_load_si128(from + hi), eight)),
                                _mm_load_si128(add + hi)));
      out += kExpansion.length[hi];
    } else if (((crs << 1) & 0xffff) == lfs && (crs & 0x8000) == 0) {
      store16(out, v);
      out += 16;
    } else {
      return;
    }
    p += 16;
  }
}

bool has_ssse3() noexcept {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}
#endif

// How many bytes of [p, end) are CR or LF, and how many CRs in [p, end - 1)
// have a LF right after them.
struct BreakCount {
  std::uint64_t breaks = 0;
  std::uint64_t pairs = 0;
};

#if defined(__SSE2__)
__attribute__((target("avx2"))) inline std::uint64_t byte_total(__m256i counters) noexcept {
  __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
  return static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
}

// The same count thirty-two bytes at a time, on processors with AVX2.
__attribute__((target("avx2"))) void count_breaks_avx2(const char*& p, const char* end, BreakCount& c) noexcept {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  while (end - p >= 33) {
    __m256i breaks = zero;
    __m256i pairs = zero;
    for (int round = 0; round < 255 && end - p >= 33; ++round, p += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      __m256i is_cr = _mm256_cmpeq_epi8(v, cr);
      breaks = _mm256_sub_epi8(breaks, _mm256_or_si256(is_cr, _mm256_cmpeq_epi8(v, lf)));
      pairs = _mm256_sub_epi8(pairs, _mm256_and_si256(is_cr, _mm256_cmpeq_epi8(next, lf)));
    }
    c.breaks += byte_total(breaks);
    c.pairs += byte_total(pairs);
  }
}

bool has_avx2() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

BreakCount count_breaks(const char* p, const char* end) noexcept {
  BreakCount c;
#if defined(__SSE2__)
  if (has_avx2()) count_breaks_avx2(p, end, c);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  auto total = [&zero](__m128i acc) {
    __m128i sums = _mm_sad_epu8(acc, zero);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  };
  // Byte counters, emptied into the totals before any can pass 255.
  while (end - p >= 17) {
    __m128i breaks = zero;
    __m128i pairs = zero;
    for (int round = 0; round < 255 && end - p >= 17; ++round, p += 16) {
      __m128i v = load16(p);
      __m128i is_cr = _mm_cmpeq_epi8(v, cr);
      __m128i is_lf = _mm_cmpeq_epi8(v, lf);
      __m128i next_lf = _mm_cmpeq_epi8(load16(p + 1), lf);
      breaks = _mm_sub_epi8(breaks, _mm_or_si128(is_cr, is_lf));
      pairs = _mm_sub_epi8(pairs, _mm_and_si128(is_cr, next_lf));
    }
    c.breaks += total(breaks);
    c.pairs += total(pairs);
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\r') {
      ++c.breaks;
      if (p + 1 != end && p[1] == '\n') ++c.pairs;
    } else if (*p == '\n') {
      ++c.breaks;
    }
  }
  return c;
}

}  // namespace

std::string_view TextJoiner::start_piece(std::string_view piece) noexcept {
  // An empty piece may have no data at all, which memchr() must not see.
  if (ended_ || piece.empty()) return {};
  // The first NUL ends the text; the line before it stays.
  if (const void* nul = std::memchr(piece.data(), '\0', piece.size())) {
    ended_ = true;
    piece = piece.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data()));
  }
  return piece;
}

char* TextJoiner::transform(std::string_view piece, char* out) noexcept {
  piece = start_piece(piece);
  const char* p = piece.data();
  const char* const end = p + piece.size();
  if (p == end) return out;
  if (after_cr_) {
    after_cr_ = false;
    if (*p == '\n') ++p;
  }
#if defined(__SSE2__)
  const bool simple_blocks = has_ssse3();
#endif
  while (p != end) {
#if defined(__SSE2__)
    if (simple_blocks && end - p >= 16) {
      const char* start = p;
      join_simple_blocks(p, end, out);
      if (p != start) open_line_ = p[-1] != '\n';
      if (end - p < 16) continue;
    }
    if (end - p >= 16) {
      // Copy sixteen bytes whatever they are, then keep only those before
      // the first break: one move per block and no branch on line length.
      const __m128i v = load16(p);
      const int mask = _mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
      store16(out, v);
      if (mask == 0) {
        out += 16;
        p += 16;
        open_line_ = true;
        continue;
      }
      const int before = __builtin_ctz(static_cast<unsigned>(mask));
      if (before != 0) {
        out += before;
        p += before;
        open_line_ = true;
      }
    } else
#endif
    {
      const char* q = find_break(p, end);
      if (q != p) {
        std::memcpy(out, p, static_cast<std::size_t>(q - p));
        out += q - p;
        p = q;
        open_line_ = true;
      }
      if (p == end) break;
    }
    // p is at a break: it becomes CR LF, and a CR takes the LF after it along.
    const char c = *p++;
    out[0] = '\r';
    out[1] = '\n';
    out += 2;
    open_line_ = false;
    if (c == '\r') {
      if (p == end) {
        after_cr_ = true;
      } else if (*p == '\n') {
        ++p;
      }
    }
  }
  return out;
}

std::uint64_t TextJoiner::count(std::string_view piece) noexcept {
  piece = start_piece(piece);
  if (piece.empty()) return 0;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  // Every byte gives one byte but a break, which gives two (CR LF); a LF
  // right after a CR gives none, its CR having given the pair.
  std::uint64_t size = piece.size();
  if (after_cr_ && *p == '\n') {
    size -= 1;
    ++p;
  }
  BreakCount c = count_breaks(p, end);
  size += c.breaks - 2 * c.pairs;
  char last = piece.back();
  after_cr_ = last == '\r';
  open_line_ = last != '\r' && last != '\n';
  return size;
}

char* TextJoiner::finish(char* out) noexcept {
  if (open_line_) {
    out[0] = '\r';
    out[1] = '\n';
    out += 2;
    open_line_ = false;
  }
  return out;
}

std::size_t TextJoiner::finish_size() noexcept {
  if (!open_line_) return 0;
  open_line_ = false;
  return 2;
}

void LineList::set_text(std::string_view text) {
  file_.reset();
  text_ = text;
}

void LineList::load_from_file(std::string_view file_name, host::OwnName own_name) {
  file_.reset();
  text_ = {};
  file_.emplace(host::InputFile::open(file_name, own_name));
}

template <class Piece>
void LineList::for_each_piece(Piece&& piece) const {
  if (!file_) {
    piece(text_);
    return;
  }
  std::uint64_t offset = 0;
  for (std::string_view bytes = file_->read(offset); !bytes.empty(); bytes = file_->read(offset)) {
    if (!piece(bytes)) return;
    offset += bytes.size();
  }
}

LineList::Measure LineList::measure_text() const {
  TextJoiner joiner;
  std::uint64_t size = 0;  // of the text so far
  std::uint64_t seen = 0;  // bytes of the source counted
  for_each_piece([&](std::string_view piece) {
    size += joiner.count(piece);
    seen += piece.size();
    return !joiner.ended();
  });
  Measure m;
  const std::size_t closing = joiner.finish_size();
  m.size = size + closing;
  // Each break that is not CR LF adds a byte, a missing last break two, and
  // a NUL cuts the text: only a file that needs none of that counts as many
  // bytes as it has.
  m.file_as_is = file_ && !joiner.ended() && closing == 0 && size == seen;
  return m;
}

std::uint64_t LineList::text_size() const { return measure_text().size; }

template <class Sink>
void LineList::join_into(Sink&& sink) const {
  // Pieces are joined a slice at a time, so that a text of any size needs
  // no more than twice a slice of memory.
  constexpr std::size_t kSlice = 1 << 18;
  TextJoiner joiner;
  std::unique_ptr<char[]> out;
  std::size_t room = 0;
  // The joined bytes of the last slice wait until the next slice or the
  // end, so that the break closing a last line leaves with them: a short
  // memo goes out in one piece.
  std::size_t pending = 0;
  auto send_pending = [&] {
    if (pending != 0) sink(std::string_view(out.get(), pending));
    pending = 0;
  };
  for_each_piece([&](std::string_view piece) {
    while (!piece.empty()) {
      std::string_view slice = piece.substr(0, kSlice);
      piece.remove_prefix(slice.size());
      send_pending();
      std::size_t wanted = TextJoiner::room_for(slice.size());
      if (room < wanted) {
        out.reset(new char[wanted]);
        room = wanted;
      }
      pending = static_cast<std::size_t>(joiner.transform(slice, out.get()) - out.get());
      if (joiner.ended()) return false;
    }
    return true;
  });
  // room_for() leaves room for the closing CR LF after any slice.
  if (!out) out.reset(new char[TextJoiner::room_for(0)]);
  pending = static_cast<std::size_t>(joiner.finish(out.get() + pending) - out.get());
  send_pending();
}

void LineList::write_text(const std::function<void(std::string_view)>& sink) const { join_into(sink); }

void LineList::save_to_file(std::string_view file_name) const {
  host::FileReplacement file(file_name);
  join_into([&file](std::string_view bytes) { file.write(bytes); });
  file.commit();
}

std::string LineList::text() const {
  std::string text;
  write_text([&text](std::string_view piece) { text += piece; });
  return text;
}

std::vector<std::string> LineList::lines() const {
  std::vector<std::string> lines;
  std::string all = text();
  for (std::size_t start = 0; start < all.size();) {
    std::size_t stop = all.find("\r\n", start);
    if (stop == std::string::npos) stop = all.size();  // never for a joined text; no endless loop if it were
    lines.push_back(all.substr(start, stop - start));
    start = stop + 2;
  }
  return lines;
}

}  // namespace textfile
