// The failure log: one line for each failure an operator must see (a memo
// that could not be read or saved, an action's error page, the server-error
// page), written where the web server keeps its error log: standard error in
// a CGI run, FCGI_STDERR records in the FastCGI mode. The answer on standard
// output is never touched by it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace cgi {

// Writes base::kLinePrefix, the message of `failure` (as base::message_of
// gives it) and a line feed to standard error, as failure_line() writes its
// text: a failure before any request is read, which ends the run. Never
// throws.
void report_start_up_failure(const std::exception& failure) noexcept;

// "ZorvanWebServerMemo: <action>: <message>" and a line feed, in UTF-8: the
// program's text is Windows-1252, and each byte is written as its
// character, except control bytes (CR, LF, NUL, ESC, DEL, ...) and the five
// bytes Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D), which
// are written as \xNN. One failure is thus always one line, and a caller's
// text can neither forge another line nor send a terminal control
// sequence. A line is at most 4096 bytes, its line feed included; a longer
// one is cut between two characters and ends with "...". Throws
// std::bad_alloc.
std::string failure_line(std::string_view action, std::string_view message);

class Output;

// The failure log of one request, handed down with it (Request::failure_log):
// its lines go to the output the request is answered on (Output::log_line),
// never into the answer. One made without an output logs nothing.
class FailureLog {
 public:
  FailureLog() noexcept = default;
  explicit FailureLog(Output& output) noexcept : output_(&output) {}

  // Logs a failure of `action`: failure_line(action, message). Never throws.
  void write(std::string_view action, std::string_view message) const noexcept;

 private:
  Output* output_ = nullptr;
};

}  // namespace cgi
