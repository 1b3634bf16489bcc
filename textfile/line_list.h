// Text files as lists of lines. A text splits into lines at CR, LF and CR LF,
// and ends at its first NUL; the text of a list is every line followed by
// CR LF. A list never holds its lines: it reads them from its source (a text
// in memory or an open file) each time its text is asked for, so a memo of
// any size is counted, saved or sent in a fixed amount of memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace textfile {

// The splitting and joining rule applied to a text that arrives in pieces.
// feed() passes each piece on to `emit` as runs of bytes, every line break
// turned into CR LF; finish() closes a last line that had no break.
class TextJoiner {
 public:
  // Returns false once the text has ended at a NUL byte; later pieces are
  // ignored.
  template <class Emit>
  bool feed(std::string_view piece, Emit&& emit);
  template <class Emit>
  void finish(Emit&& emit) {
    if (open_line_) emit(std::string_view("\r\n", 2));
    open_line_ = false;
  }

 private:
  bool after_cr_ = false;   // the last piece ended in CR: a LF that follows belongs to it
  bool open_line_ = false;  // bytes of a line have gone out without its break
  bool ended_ = false;      // a NUL ended the text
};

// The first CR, LF or NUL in [p, end), or end.
const char* find_line_break(const char* p, const char* end) noexcept;

template <class Emit>
bool TextJoiner::feed(std::string_view piece, Emit&& emit) {
  if (ended_) return false;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  if (p != end && after_cr_) {
    after_cr_ = false;
    if (*p == '\n') ++p;
  }
  while (p != end) {
    const char* q = find_line_break(p, end);
    if (q != p) {
      emit(std::string_view(p, static_cast<std::size_t>(q - p)));
      open_line_ = true;
    }
    if (q == end) break;
    if (*q == '\0') {  // the first NUL ends the text; the line before it stays
      ended_ = true;
      return false;
    }
    emit(std::string_view("\r\n", 2));
    open_line_ = false;
    p = q + 1;
    if (*q == '\r') {
      if (p == end) {
        after_cr_ = true;
      } else if (*p == '\n') {
        ++p;
      }
    }
  }
  return true;
}

class LineList {
 public:
  LineList() = default;
  LineList(LineList&&) noexcept = default;
  LineList& operator=(LineList&&) noexcept = default;

  // Makes `text` the list's source. The list reads it in place: it must
  // stay alive and unchanged while the list is used.
  void set_text(std::string_view text);

  // Makes the named file the list's source: it is opened now, shared with
  // other readers, and stays open (so that no save can replace it) until the
  // list is released or given another source. Throws OpenError; the list is
  // then empty.
  void load_from_file(std::string_view file_name);

  // Replaces the named file with the list's text, in one step. Throws
  // CreateError when the file cannot be created or replaced and WriteError
  // when its text cannot all be written; in both cases the file stays as it
  // was.
  void save_to_file(std::string_view file_name) const;

  // The size of the text in bytes, and the text itself in pieces. Both read
  // the source again; they throw ReadError when a file cannot be read.
  std::uint64_t text_size() const;
  void write_text(const std::function<void(std::string_view)>& sink) const;

  // The whole text, and the lines, held in memory.
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  template <class Piece>
  void for_each_piece(Piece&& piece) const;

  std::string_view text_;
  mutable std::optional<host::InputFile> file_;
};

// The existence test: whether a file of that name exists (see
// host::file_exists for the names that never do).
inline bool file_exists(std::string_view file_name) { return host::file_exists(file_name); }

}  // namespace textfile
