// Splitting, decoding and lookup of field lists.

#include "cgi/fields.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"

namespace cgi {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_line_break(char c) noexcept { return c == '\r' || c == '\n'; }

// URL-decodes the `n` bytes of the item at `in` to `out`, which lies at or
// before `in` in the same buffer (every step writes at most as many bytes
// as it reads, so nothing is overwritten before it is read), and returns
// the decoded length. Positions in messages count from 1 within the item.
std::size_t decode_to(char* out, const char* in, std::size_t n) {
  std::size_t w = 0;
  std::size_t r = 0;
  while (r < n) {
    char c = in[r];
    if (c == '+') {
      out[w++] = ' ';
      ++r;
    } else if (c != '%') {
      out[w++] = c;
      ++r;
    } else if (r + 1 < n && in[r + 1] == '%') {  // "%%" is one "%", also at the end of the item
      out[w++] = '%';
      r += 2;
    } else if (r + 2 < n) {
      int hi = hex_value(in[r + 1]);
      int lo = hex_value(in[r + 2]);
      if (hi < 0 || lo < 0) {
        throw DecodeError("EConvertError", "Invalid URL encoded character (" + std::string(in + r, 3) +
                                               ") at position " + std::to_string(r + 1));
      }
      out[w++] = static_cast<char>(hi * 16 + lo);
      r += 3;
    } else {
      throw DecodeError("EWebRequestError",
                        "Error decoding URL style (%XX) encoded string at position " + std::to_string(r + 1));
    }
  }
  return w;
}

// Appends `n` to `lengths` seven bits to a byte, low bits first.
void append_length(Bytes& lengths, std::size_t n) {
  char* p = lengths.reserve_more(sizeof(std::size_t) * 8 / 7 + 1);
  std::size_t k = 0;
  do {
    unsigned char b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    p[k++] = static_cast<char>(b);
  } while (n != 0);
  lengths.grow_by(k);
}

}  // namespace

FieldList::FieldList(Bytes text) : bytes_(std::move(text)) {
  char* const base = bytes_.data();
  // The first NUL ends the text.
  const std::string_view items = bytes_.view().substr(0, bytes_.view().find('\0'));
  const std::size_t end = items.size();
  std::size_t pos = 0;
  std::size_t written = 0;  // where the next decoded item goes
  for (;;) {
    while (pos < end && is_line_break(base[pos])) ++pos;
    if (pos >= end) break;  // a final "&" makes no empty last item
    std::size_t start = pos;
    std::size_t stop;
    if (base[pos] == '"') {
      // An item that opens with a double quote is the text between the
      // quotes; the next item starts right after the closing one, so a
      // following "&" gives an empty item.
      start = pos + 1;
      stop = std::min(items.find('"', start), end);
      pos = std::min(stop + 1, end);
    } else {
      std::size_t i = pos;
      while (i < end && base[i] != '&' && !is_line_break(base[i]) && base[i] != '"') ++i;
      if (i < end && base[i] == '"') {
        // A quote later in the item keeps the separators up to the closing
        // quote inside it; the quotes stay, and the one byte after the
        // closing quote is skipped whatever it is.
        const std::size_t close = items.find('"', i + 1);
        if (close == std::string_view::npos) {
          stop = end;
          pos = end;
        } else {
          stop = close + 1;
          pos = std::min(stop + 1, end);
        }
      } else {
        stop = i;
        pos = (i < end && base[i] == '&') ? i + 1 : i;
      }
    }
    const std::size_t length = decode_to(base + written, base + start, stop - start);
    written += length;
    append_length(lengths_, length);
    ++count_;
  }
}

FieldList::const_iterator::const_iterator(const char* data, const unsigned char* at,
                                          const unsigned char* end) noexcept
    : data_(data), at_(at), end_(end) {
  read_length();
}

void FieldList::const_iterator::read_length() noexcept {
  length_ = 0;
  next_ = at_;
  if (at_ == end_) return;
  unsigned shift = 0;
  unsigned char b;
  do {
    b = *next_++;
    length_ |= static_cast<std::size_t>(b & 0x7f) << shift;
    shift += 7;
  } while ((b & 0x80) != 0);
}

FieldList::const_iterator& FieldList::const_iterator::operator++() noexcept {
  data_ += length_;
  at_ = next_;
  read_length();
  return *this;
}

FieldList::const_iterator FieldList::begin() const noexcept {
  const auto* lengths = reinterpret_cast<const unsigned char*>(lengths_.data());
  return const_iterator(bytes_.data(), lengths, lengths + lengths_.size());
}

FieldList::const_iterator FieldList::end() const noexcept {
  const auto* lengths = reinterpret_cast<const unsigned char*>(lengths_.data());
  return const_iterator(nullptr, lengths + lengths_.size(), lengths + lengths_.size());
}

std::string_view FieldList::value(std::string_view name) const noexcept {
  for (std::string_view entry : *this) {
    std::size_t eq = entry.find_first_of(std::string_view("=\0", 2));
    if (eq == std::string_view::npos || entry[eq] != '=') continue;
    if (base::ascii::equal_ignoring_case(entry.substr(0, eq), name)) return entry.substr(eq + 1);
  }
  return {};
}

}  // namespace cgi
