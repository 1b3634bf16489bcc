// Splitting, decoding and lookup of field lists.

#include "cgi/fields.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace cgi {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char fold_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_line_break(char c) noexcept { return c == '\r' || c == '\n'; }

// URL-decodes the item at p in place (decoding never lengthens it) and
// returns its decoded length. Positions in messages count from 1 within the
// item.
std::size_t decode_in_place(char* p, std::size_t n) {
  std::size_t w = 0;
  std::size_t r = 0;
  while (r < n) {
    char c = p[r];
    if (c == '+') {
      p[w++] = ' ';
      ++r;
    } else if (c != '%') {
      p[w++] = c;
      ++r;
    } else if (r + 1 < n && p[r + 1] == '%') {  // "%%" is one "%", also at the end of the item
      p[w++] = '%';
      r += 2;
    } else if (r + 2 < n) {
      int hi = hex_value(p[r + 1]);
      int lo = hex_value(p[r + 2]);
      if (hi < 0 || lo < 0) {
        throw DecodeError("EConvertError", "Invalid URL encoded character (" + std::string(p + r, 3) +
                                               ") at position " + std::to_string(r + 1));
      }
      p[w++] = static_cast<char>(hi * 16 + lo);
      r += 3;
    } else {
      throw DecodeError("EWebRequestError",
                        "Error decoding URL style (%XX) encoded string at position " + std::to_string(r + 1));
    }
  }
  return w;
}

}  // namespace

FieldList::FieldList(Bytes text) : bytes_(std::move(text)) {
  char* const base = bytes_.data();
  // The first NUL ends the text.
  const std::size_t end = std::find(base, base + bytes_.size(), '\0') - base;
  std::size_t pos = 0;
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
      const void* close = std::memchr(base + start, '"', end - start);
      stop = close != nullptr ? static_cast<const char*>(close) - base : end;
      pos = std::min(stop + 1, end);
    } else {
      std::size_t i = pos;
      while (i < end && base[i] != '&' && !is_line_break(base[i]) && base[i] != '"') ++i;
      if (i < end && base[i] == '"') {
        // A quote later in the item keeps the separators up to the closing
        // quote inside it; the quotes stay, and the one byte after the
        // closing quote is skipped whatever it is.
        const void* close = std::memchr(base + i + 1, '"', end - i - 1);
        if (close == nullptr) {
          stop = end;
          pos = end;
        } else {
          stop = static_cast<const char*>(close) - base + 1;
          pos = std::min(stop + 1, end);
        }
      } else {
        stop = i;
        pos = (i < end && base[i] == '&') ? i + 1 : i;
      }
    }
    items_.push_back({start, decode_in_place(base + start, stop - start)});
  }
}

std::string_view FieldList::value(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    std::string_view entry = item(i);
    std::size_t eq = entry.find_first_of(std::string_view("=\0", 2));
    if (eq == std::string_view::npos || entry[eq] != '=' || eq != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < eq && same; ++k) same = fold_ascii(entry[k]) == fold_ascii(name[k]);
    if (same) return entry.substr(eq + 1);
  }
  return {};
}

}  // namespace cgi
