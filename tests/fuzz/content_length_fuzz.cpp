// Fuzz target: the CONTENT_LENGTH parser against a plain reference written
// from its rules: leading blanks (spaces only), one sign, then decimal digits
// or hexadecimal ones after "$", "x" or "0x" in either case, nothing after
// the digits, and the value inside the signed 32-bit range; anything else
// is -1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/request.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

std::int64_t reference(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X") {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '$' || s.front() == 'x' || s.front() == 'X')) {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return -1;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = digit_value(c, base);
    if (d < 0) return -1;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // far out of range, stays so
  }
  const std::int64_t signed_value = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  if (signed_value < INT32_MIN || signed_value > INT32_MAX) return -1;
  return signed_value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::expect_equal("content length as the rules read it", input, std::to_string(cgi::parse_content_length(input)),
                     std::to_string(reference(input)));
  return 0;
}
