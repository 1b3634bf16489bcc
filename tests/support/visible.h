// Bytes as one printable line, for the messages of every test program: CR,
// LF and NUL shown by name and every other control or non-ASCII byte by its
// value, so that "a<CR><LF>" and "a<LF>" never look alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tests {

// Appends `bytes` to `out` with CR, LF and NUL as <CR>, <LF> and <NUL> and
// every other control or non-ASCII byte as <HH>: a<CR><LF>b<NUL><E3>.
inline void append_visible(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c == '\0') {
      out += "<NUL>";
    } else if (u < 0x20 || u >= 0x7f) {
      out += '<';
      out += kHex[u >> 4];
      out += kHex[u & 15];
      out += '>';
    } else {
      out += c;
    }
  }
}

// `bytes` between double quotes as append_visible() writes them; past
// `limit` bytes the rest is cut and the whole size given.
inline std::string visible(std::string_view bytes, std::size_t limit = SIZE_MAX) {
  std::string out = "\"";
  append_visible(out, bytes.substr(0, limit));
  out += '"';
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace tests
