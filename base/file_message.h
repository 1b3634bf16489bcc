// The text of a failed open or create, the same on every host: the verb, the
// absolute file name between double quotes, and the system's own text for
// the failure, cut so that every message ends without a full stop.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` without its trailing blanks, control bytes and full stops.
inline std::string trimmed_reason(std::string text) {
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.back());
    if (c != ' ' && c != '.' && c >= 0x20 && c != 0x7f) break;
    text.pop_back();
  }
  return text;
}

// "Cannot <verb> file \"<full>\". <reason>"
inline std::string file_message(const char* verb, std::string_view full, const std::string& reason) {
  std::string message = "Cannot ";
  message += verb;
  message += " file \"";
  message += full;
  message += "\". ";
  message += reason;
  return message;
}

}  // namespace base
