// SHA-256 (FIPS 180-4), for names too long to be written out whole: a
// digest stands for the name where no two names may ever share one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace host {

// The SHA-256 digest of `bytes`. Never throws.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) noexcept;

}  // namespace host
