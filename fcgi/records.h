// FastCGI records, version 1: the record header and its padding, the record
// types and status codes of the responder role, and the name-value pairs
// that PARAMS and GET_VALUES carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fcgi {

inline constexpr unsigned char kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxContent = 65535;

// Record types.
inline constexpr unsigned char kBeginRequest = 1;
inline constexpr unsigned char kAbortRequest = 2;
inline constexpr unsigned char kEndRequest = 3;
inline constexpr unsigned char kParams = 4;
inline constexpr unsigned char kStdin = 5;
inline constexpr unsigned char kStdout = 6;
inline constexpr unsigned char kStderr = 7;
inline constexpr unsigned char kGetValues = 9;
inline constexpr unsigned char kGetValuesResult = 10;
inline constexpr unsigned char kUnknownType = 11;

// BEGIN_REQUEST: the role and the flag that keeps the connection open.
inline constexpr std::uint16_t kResponder = 1;
inline constexpr unsigned char kKeepConn = 1;

// END_REQUEST protocol status.
inline constexpr unsigned char kRequestComplete = 0;
inline constexpr unsigned char kCantMpxConn = 1;
inline constexpr unsigned char kUnknownRole = 3;

struct Header {
  unsigned char version = 0;
  unsigned char type = 0;
  std::uint16_t request_id = 0;
  std::uint16_t content_length = 0;
  unsigned char padding_length = 0;
};

// Reads the kHeaderSize bytes at `bytes`.
Header decode_header(const char* bytes) noexcept;

// Writes the header of a record at `out` (kHeaderSize bytes).
void encode_header(char* out, unsigned char type, std::uint16_t request_id, std::uint16_t content_length,
                   unsigned char padding_length) noexcept;

// The padding that brings a record's content to a multiple of eight bytes.
inline unsigned char padding_for(std::size_t content_length) noexcept {
  return static_cast<unsigned char>((8 - content_length % 8) % 8);
}

// Appends a whole record to `out`: header, `content` (at most kMaxContent
// bytes) and padding. Throws std::bad_alloc.
void append_record(std::string& out, unsigned char type, std::uint16_t request_id, std::string_view content);

// The content of an END_REQUEST record.
std::string end_request_body(std::uint32_t app_status, unsigned char protocol_status);

struct Pair {
  std::string_view name;
  std::string_view value;
};

// Splits a stream of name-value pairs, each length in its one-byte form
// (below 128) or its four-byte form (high bit set), whatever its size.
// Returns false, with `pairs` holding those before it, when a pair runs past
// the end of the stream. The views point into `stream`. Throws std::bad_alloc.
bool parse_pairs(std::string_view stream, std::vector<Pair>& pairs);

// Appends one pair, each length in its shortest form. Throws std::bad_alloc.
void append_pair(std::string& out, std::string_view name, std::string_view value);

}  // namespace fcgi
