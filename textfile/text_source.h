// Texts as lines. A text splits into lines at CR, LF and CR LF, and ends at
// its first NUL; the text as the program writes it is every line followed
// by CR LF. A text source holds no lines: it reads them from where the text
// is (a text in memory or an open file) each time its text is asked for, so
// a memo of any size is counted, saved or sent in a fixed amount of memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "textfile/kernels.h"

namespace textfile {

// The splitting and joining rule applied to a text that arrives in pieces:
// every line break (CR, LF or CR LF) becomes CR LF, a last line without a
// break gets one, and the first NUL ends the text. The state carried from
// one piece to the next (a CR at the end of a piece, a line still open) makes
// the result the same however the text is cut into pieces.
class TextJoiner {
 public:
  // Runs the byte loops at `level` (at most kernels::best_level()): the
  // best the processor has, unless a test asks for another.
  explicit TextJoiner(kernels::Level level = kernels::best_level()) noexcept : level_(level) {}

  // The room transform() needs for a piece of `size` bytes.
  static constexpr std::size_t room_for(std::size_t size) noexcept { return 2 * size + 16; }

  // Writes the joined form of `piece` at `out` (room_for(piece.size())
  // bytes) and returns the end of what it wrote.
  char* transform(std::string_view piece, char* out) noexcept;

  // The number of bytes transform() would write for `piece`, advancing the
  // state the same way.
  std::uint64_t count(std::string_view piece) noexcept;

  // Closes a last line that had no break: writes CR LF at `out` (room for
  // two bytes) when needed and returns the end.
  char* finish(char* out) noexcept;
  std::size_t finish_size() noexcept;

  // Whether a NUL has ended the text; later pieces add nothing.
  bool ended() const noexcept { return ended_; }

 private:
  kernels::Level level_;
  bool after_cr_ = false;   // the last piece ended in CR: a LF that follows belongs to it
  bool open_line_ = false;  // bytes of a line have gone out without its break
  bool ended_ = false;      // a NUL ended the text
};

// Where a text is, read as lines each time its text is asked for.
class TextSource {
  friend class TextReader;

 public:
  TextSource() = default;
  TextSource(TextSource&&) noexcept = default;
  TextSource& operator=(TextSource&&) noexcept = default;

  // Makes `text` the source. It is read in place: it must stay alive and
  // unchanged while the source is used.
  void set_text(std::string_view text);

  // Makes the named file on `drives` the source: it is opened now, shared
  // with other readers, and stays open (so that no save can replace it)
  // until the source is released or given another. A file whose own name is
  // a symbolic link, or that has a second name, is refused unless `links`
  // follows them. Throws OpenError; the source is then an empty text.
  void load_from_file(const host::Drives& drives, std::string_view file_name,
                      host::Links links = host::Links::refused);

  // Replaces the named file on `drives` with the text, in one step.
  // `last_check`, when given, is called when the text is on disk, just
  // before it takes the file's place: what it throws calls the save off.
  // Throws CreateError when the file cannot be created or replaced,
  // WriteError when its text cannot all be written, and what `last_check`
  // throws; in every case the file stays as it was.
  void save_to_file(const host::Drives& drives, std::string_view file_name,
                    const std::function<void()>& last_check = nullptr) const;

  // The size of the text in bytes, and the text itself in pieces. Both read
  // the source again; they throw ReadError when a file cannot be read.
  std::uint64_t text_size() const;
  void write_text(const std::function<void(std::string_view)>& sink) const;

  // What one reading of the source found: the size of its text, and whether
  // that text is the file's own bytes unchanged (every break already CR LF,
  // the last line closed, no NUL), so that its first `size` bytes can be
  // sent as they are. Throws ReadError when a file cannot be read.
  struct Measure {
    std::uint64_t size = 0;
    bool file_as_is = false;
  };
  Measure measure_text() const;

  // The open file read, or nullptr when the source is a text in memory.
  const host::InputFile* file() const noexcept { return file_ ? &*file_ : nullptr; }

 private:
  template <class Piece>
  void for_each_piece(Piece&& piece) const;
  template <class Sink>
  void join_into(Sink&& sink) const;

  std::string_view text_;
  std::optional<host::InputFile> file_;
};

// The text of a source a piece at a time, each piece read on from where the
// last one ended: for a sender that passes the text on as its peer takes
// it, in a fixed amount of memory. The source must stay alive while it is
// read.
class TextReader {
 public:
  explicit TextReader(const TextSource& source) : source_(source) {}

  // The next piece of the text, empty at its end. The view stays valid
  // until the next call. Throws ReadError when the file cannot be read.
  std::string_view next();

 private:
  const TextSource& source_;
  TextJoiner joiner_;
  std::uint64_t offset_ = 0;  // of the source, joined so far
  bool done_ = false;
  std::unique_ptr<char[]> out_;
  std::size_t room_ = 0;
};

// The existence test: whether a file of that name exists (see
// host::file_exists for the names that never do).
inline bool file_exists(const host::Drives& drives, std::string_view file_name) {
  return host::file_exists(drives, file_name);
}

}  // namespace textfile
