// FastCGI record headers and name-value pairs.

#include "fcgi/records.h"

namespace fcgi {

namespace {

// Reads a byte through unsigned char, so bytes from 0x80 up give 128 to 255 rather than negative
// values that would spread sign bits into the shifts below.
unsigned byte_at(const char* bytes, std::size_t i) noexcept { return static_cast<unsigned char>(bytes[i]); }

// One length of a pair; false when the stream ends inside it.
bool take_length(std::string_view& stream, std::size_t& length) noexcept {
  if (stream.empty()) return false;
  unsigned first = byte_at(stream.data(), 0);
  // High bit clear: the one-byte form, so byte 0x05 gives length 5.
  if ((first & 0x80) == 0) {
    length = first;
    stream.remove_prefix(1);
    return true;
  }
  // The four-byte form needs three more bytes; with fewer, the stream ends inside the length, and
  // nothing is consumed.
  if (stream.size() < 4) return false;
  // The high bit is masked off, so bytes 80 00 01 00 give 256.
  length = (static_cast<std::size_t>(first & 0x7f) << 24) | (byte_at(stream.data(), 1) << 16) |
           (byte_at(stream.data(), 2) << 8) | byte_at(stream.data(), 3);
  stream.remove_prefix(4);
  return true;
}

void append_length(std::string& out, std::size_t length) {
  // Shortest form: below 128 one byte, else four with the high bit set, so 300 becomes 80 00 01
  // 2C.
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
}

}  // namespace

// `bytes` must hold kHeaderSize readable bytes; both 16-bit fields are big-endian, and the
// reserved last byte is not read.
Header decode_header(const char* bytes) noexcept {
  Header h;
  h.version = static_cast<unsigned char>(bytes[0]);
  h.type = static_cast<unsigned char>(bytes[1]);
  h.request_id = static_cast<std::uint16_t>((byte_at(bytes, 2) << 8) | byte_at(bytes, 3));
  h.content_length = static_cast<std::uint16_t>((byte_at(bytes, 4) << 8) | byte_at(bytes, 5));
  h.padding_length = static_cast<unsigned char>(bytes[6]);
  return h;
}

void encode_header(char* out, unsigned char type, std::uint16_t request_id, std::uint16_t content_length,
                   unsigned char padding_length) noexcept {
  out[0] = static_cast<char>(kVersion);
  out[1] = static_cast<char>(type);
  out[2] = static_cast<char>(request_id >> 8);
  out[3] = static_cast<char>(request_id & 0xff);
  out[4] = static_cast<char>(content_length >> 8);
  out[5] = static_cast<char>(content_length & 0xff);
  out[6] = static_cast<char>(padding_length);
  out[7] = 0;
}

void append_record(std::string& out, unsigned char type, std::uint16_t request_id, std::string_view content) {
  char header[kHeaderSize];
  // Content of 13 bytes takes padding 3, so the record is 8 + 13 + 3 = 24 bytes.
  unsigned char padding = padding_for(content.size());
  encode_header(header, type, request_id, static_cast<std::uint16_t>(content.size()), padding);
  out.append(header, kHeaderSize);
  out.append(content);
  out.append(padding, '\0');
}

std::string end_request_body(std::uint32_t app_status, unsigned char protocol_status) {
  // Four big-endian bytes of application status, the protocol status, then three reserved bytes
  // left zero.
  std::string body(8, '\0');
  body[0] = static_cast<char>(app_status >> 24);
  body[1] = static_cast<char>((app_status >> 16) & 0xff);
  body[2] = static_cast<char>((app_status >> 8) & 0xff);
  body[3] = static_cast<char>(app_status & 0xff);
  body[4] = static_cast<char>(protocol_status);
  return body;
}

bool parse_pairs(std::string_view stream, std::vector<Pair>& pairs) {
  while (!stream.empty()) {
    std::size_t name_length = 0;
    std::size_t value_length = 0;
    if (!take_length(stream, name_length) || !take_length(stream, value_length)) return false;
    // The value is checked against what remains after the name, so the sum of the two lengths is
    // never formed and cannot overflow.
    if (name_length > stream.size() || value_length > stream.size() - name_length) return false;
    pairs.push_back({stream.substr(0, name_length), stream.substr(name_length, value_length)});
    stream.remove_prefix(name_length + value_length);
  }
  return true;
}

void append_pair(std::string& out, std::string_view name, std::string_view value) {
  append_length(out, name.size());
  append_length(out, value.size());
  out.append(name);
  out.append(value);
}

}  // namespace fcgi
