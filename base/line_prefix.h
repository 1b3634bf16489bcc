// What begins every line the program writes on standard error, in a CGI run
// and at start-up in the FastCGI mode, and every line of its failure log:
// its name.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kLinePrefix = "ZorvanWebServerMemo: ";

}  // namespace base
