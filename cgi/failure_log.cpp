// The failure log's line and the request it belongs to.

#include "cgi/failure_log.h"

#include "base/line_prefix.h"
#include "cgi/response.h"
#include "host/host.h"

namespace cgi {

namespace {

// A line is at most this long, its line feed included: a failure that
// quotes a whole body (a name of a megabyte) still makes one short line.
constexpr std::size_t kMaxLine = 4096;
constexpr std::string_view kCut = "...";

// The characters Windows-1252 gives the bytes 0x80 to 0x9F, as Unicode code
// points; 0 for the five it leaves undefined. From 0xA0 on, a byte is the
// code point of the same number.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A line's text as it is built: each byte of the program's Windows-1252
// text becomes its character in UTF-8, or \xNN for a control byte (C0, DEL)
// and for a byte Windows-1252 leaves undefined (whose code point would be a
// C1 control), so that the line is valid UTF-8, one line, and cannot drive
// a terminal. Past kMaxLine it stops and the text ends with kCut, cut
// between two characters, never inside one.
class LineText {
 public:
  explicit LineText(std::string& line) : line_(line), whole_(line.size()) {}

  void append(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
      if (cut_) return;
      auto b = static_cast<unsigned char>(c);
      char16_t code = b < 0x80 ? b : b < 0xA0 ? kWindows1252High[b - 0x80] : b;
      if (b < 0x20 || b == 0x7f || code == 0) {
        const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
        add({escape, sizeof escape});
      } else if (code < 0x80) {
        add({&c, 1});
      } else if (code < 0x800) {
        const char utf8[] = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
        add({utf8, sizeof utf8});
      } else {
        const char utf8[] = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (code & 0x3F))};
        add({utf8, sizeof utf8});
      }
    }
  }

  // Ends the line with its line feed.
  void end() { line_ += '\n'; }

 private:
  void add(std::string_view unit) {
    line_ += unit;
    // The text up to here may stay when the line is cut: kCut and the line
    // feed still fit after it.
    if (line_.size() + kCut.size() + 1 <= kMaxLine) whole_ = line_.size();
    if (line_.size() + 1 > kMaxLine) {
      line_.resize(whole_);
      line_ += kCut;
      cut_ = true;
    }
  }

  std::string& line_;
  std::size_t whole_;  // where the line is cut if it must be
  bool cut_ = false;
};

}  // namespace

void report_start_up_failure(const std::exception& failure) noexcept {
  try {
    std::string line(base::kLinePrefix);
    LineText text(line);
    text.append(base::message_of(failure));
    text.end();
    host::write_error(line);
  } catch (const std::exception&) {
    // Out of memory for the line: the exit code still tells.
  }
}

std::string failure_line(std::string_view action, std::string_view message) {
  std::string line(base::kLinePrefix);
  LineText text(line);
  text.append(action);
  text.append(": ");
  text.append(message);
  text.end();
  return line;
}

void FailureLog::write(std::string_view action, std::string_view message) const noexcept {
  if (output_ == nullptr) return;
  try {
    output_->log_line(failure_line(action, message));
  } catch (const std::exception&) {
    // Out of memory for the line: the answer itself still goes out.
  }
}

}  // namespace cgi
