// The failure log's line and the request it belongs to.

#include "cgi/failure_log.h"

#include "base/line_prefix.h"
#include "cgi/response.h"
#include "host/host.h"

namespace cgi {

namespace {

// The output of the request in hand. One request at a time per process.
Output* current = nullptr;

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
}

}  // namespace

void report_start_up_failure(const std::exception& failure) noexcept {
  try {
    std::string line(base::kLinePrefix);
    line += base::message_of(failure);
    line += '\n';
    host::write_error(line);
  } catch (const std::exception&) {
    // Out of memory for the line: the exit code still tells.
  }
}

std::string failure_line(std::string_view action, std::string_view message) {
  std::string line(base::kLinePrefix);
  append_escaped(line, action);
  line += ": ";
  append_escaped(line, message);
  line += '\n';
  return line;
}

void log_failure(std::string_view action, std::string_view message) noexcept {
  if (current == nullptr) return;
  try {
    current->log_line(failure_line(action, message));
  } catch (const std::exception&) {
    // Out of memory for the line: the answer itself still goes out.
  }
}

FailureLogScope::FailureLogScope(Output& output) noexcept : previous_(current) { current = &output; }

FailureLogScope::~FailureLogScope() { current = previous_; }

}  // namespace cgi
