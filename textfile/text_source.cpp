// Text sources: splitting, joining, loading and saving. The byte loops under
// the joiner, at each instruction-set level, are in kernels.cpp.

#include "textfile/text_source.h"

#include <cstring>
#include <memory>

#include "textfile/kernels.h"

namespace textfile {

char* TextJoiner::transform(std::string_view piece, char* out) noexcept {
  // An empty piece may have no data at all.
  if (ended_ || piece.empty()) return out;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  if (after_cr_) {
    after_cr_ = false;
    if (*p == '\n') ++p;
  }
  const kernels::Level level = level_;
  // Blocks whose breaks are all simple go sixteen bytes at a time where the
  // processor can shuffle bytes; the reference loop would only slow the
  // rest down. Each kernel stops at a NUL, which ends the text: the bytes
  // are looked at once, as they are joined.
  const bool simple_blocks = level >= kernels::Level::ssse3;
  while (p != end) {
    if (simple_blocks) {
      const kernels::Reached joined = kernels::join_simple_blocks(level, p, end, out);
      if (joined.p != p) open_line_ = joined.p[-1] != '\n';
      p = joined.p;
      out = joined.out;
    }
    const kernels::Reached copied = kernels::copy_line(level, p, end, out);
    if (copied.p != p) open_line_ = true;
    p = copied.p;
    out = copied.out;
    if (p == end) break;
    // The first NUL ends the text; the line before it stays.
    const char c = *p++;
    if (c == '\0') {
      ended_ = true;
      break;
    }
    // A break: it becomes CR LF, and a CR takes the LF after it along.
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
  if (ended_ || piece.empty()) return 0;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  // A LF right after a CR that ended the last piece gives nothing: its CR
  // gave the pair.
  if (after_cr_ && *p == '\n') ++p;
  // Every byte gives one byte but a break, which gives two (CR LF); a LF
  // right after a CR gives none.
  const kernels::TextCount c = kernels::count_text(level_, p, end);
  if (c.end != end) ended_ = true;  // the first NUL ends the text
  if (c.end == piece.data()) return 0;
  const char last = c.end[-1];
  after_cr_ = last == '\r';
  open_line_ = last != '\r' && last != '\n';
  return static_cast<std::uint64_t>(c.end - p) + c.breaks - 2 * c.pairs;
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

void TextSource::set_text(std::string_view text) {
  file_.reset();
  text_ = text;
}

void TextSource::load_from_file(const host::Drives& drives, std::string_view file_name, host::Links links) {
  file_.reset();
  text_ = {};
  file_.emplace(host::InputFile::open(drives, file_name, links));
}

template <class Piece>
void TextSource::for_each_piece(Piece&& piece) const {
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

TextSource::Measure TextSource::measure_text() const {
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

std::uint64_t TextSource::text_size() const { return measure_text().size; }

template <class Sink>
void TextSource::join_into(Sink&& sink) const {
  TextReader reader(*this);
  for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next()) sink(piece);
}

void TextSource::write_text(const std::function<void(std::string_view)>& sink) const { join_into(sink); }

void TextSource::save_to_file(const host::Drives& drives, std::string_view file_name,
                              const std::function<void()>& last_check) const {
  host::FileReplacement file(drives, file_name);
  join_into([&file](std::string_view bytes) { file.write(bytes); });
  file.commit(last_check);
}

std::string_view TextReader::next() {
  // A slice at a time, so that a text of any size needs no more than twice
  // a slice of memory.
  constexpr std::size_t kSlice = 1 << 18;
  const std::uint64_t source_size = source_.file_ ? source_.file_->size() : source_.text_.size();
  while (!done_) {
    std::string_view source;
    if (source_.file_) {
      source = source_.file_->read(offset_);
    } else if (offset_ < source_.text_.size()) {
      source = source_.text_.substr(static_cast<std::size_t>(offset_));
    }
    source = source.substr(0, kSlice);
    // room_for() leaves room for the closing CR LF after any slice.
    const std::size_t wanted = TextJoiner::room_for(source.size());
    if (room_ < wanted) {
      out_ = std::make_unique_for_overwrite<char[]>(wanted);
      room_ = wanted;
    }
    char* end = out_.get();
    if (!source.empty() && !joiner_.ended()) {
      end = joiner_.transform(source, end);
      offset_ += source.size();
    }
    // The last slice takes the closing break with it, so that a short text
    // is one piece (one write). A file that became shorter meets its end
    // one call later.
    if (source.empty() || joiner_.ended() || offset_ >= source_size) {
      end = joiner_.finish(end);
      done_ = true;
    }
    const std::size_t n = static_cast<std::size_t>(end - out_.get());
    if (n != 0) return {out_.get(), n};
  }
  return {};
}

}  // namespace textfile
