// Line lists: splitting, joining, loading and saving.

#include "textfile/line_list.h"

#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace textfile {

const char* find_line_break(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time: lines are usually long, breaks rare.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\r' || *p == '\n' || *p == '\0') return p;
  }
  return end;
}

void LineList::set_text(std::string_view text) {
  file_.reset();
  text_ = text;
}

void LineList::load_from_file(std::string_view file_name) {
  file_.reset();
  text_ = {};
  file_.emplace(host::InputFile::open(file_name));
}

template <class Piece>
void LineList::for_each_piece(Piece&& piece) const {
  if (!file_) {
    piece(text_);
    return;
  }
  file_->rewind();
  for (std::string_view bytes = file_->read(); !bytes.empty(); bytes = file_->read()) {
    if (!piece(bytes)) return;
  }
}

std::uint64_t LineList::text_size() const {
  TextJoiner joiner;
  std::uint64_t size = 0;
  auto count = [&size](std::string_view run) { size += run.size(); };
  for_each_piece([&](std::string_view piece) { return joiner.feed(piece, count); });
  joiner.finish(count);
  return size;
}

void LineList::write_text(const std::function<void(std::string_view)>& sink) const {
  constexpr std::size_t kBuffer = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  std::size_t used = 0;
  auto emit = [&](std::string_view run) {
    if (run.size() > kBuffer - used) {
      if (used > 0) sink({buffer.get(), used});
      used = 0;
      if (run.size() >= kBuffer) {  // a long line goes out as it is
        sink(run);
        return;
      }
    }
    std::memcpy(buffer.get() + used, run.data(), run.size());
    used += run.size();
  };
  TextJoiner joiner;
  for_each_piece([&](std::string_view piece) { return joiner.feed(piece, emit); });
  joiner.finish(emit);
  if (used > 0) sink({buffer.get(), used});
}

void LineList::save_to_file(std::string_view file_name) const {
  host::FileReplacement file(file_name);
  TextJoiner joiner;
  auto emit = [&file](std::string_view run) { file.write(run); };
  for_each_piece([&](std::string_view piece) { return joiner.feed(piece, emit); });
  joiner.finish(emit);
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
    lines.push_back(all.substr(start, stop - start));
    start = stop + 2;
  }
  return lines;
}

}  // namespace textfile
