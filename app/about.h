// What the program says to a person who runs it by hand, outside any web
// server: its version, what it does, how a server runs it and where the
// documentation is. A run that a server started never gets here, so that
// its answer keeps every byte.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cgi/request.h"

namespace app {

// "ZorvanWebServerMemo <version>", the version being the project's.
std::string version_line();

// Variables a web server sets for a CGI request (RFC 3875 requires the first
// three), or that a FastCGI launcher sets for the program.
inline constexpr std::string_view kServerVariables[] = {
    "GATEWAY_INTERFACE", "REQUEST_METHOD",  "SERVER_PROTOCOL", "SERVER_SOFTWARE", "SERVER_NAME",
    "PATH_INFO",         "QUERY_STRING",    "CONTENT_LENGTH",  "HTTP_CONTENT_LENGTH", "CONTENT_TYPE",
    "SCRIPT_NAME",       "SCRIPT_FILENAME", "REQUEST_URI",     "REMOTE_ADDR",     "LISTEN_FDS",
};

// Whether a web server started the program: any of kServerVariables
// (GATEWAY_INTERFACE, REQUEST_METHOD, PATH_INFO, QUERY_STRING,
// CONTENT_LENGTH, SERVER_PROTOCOL, ..., or a socket handed over by systemd,
// LISTEN_FDS) is set and not empty. A socket on standard input
// (host::input_is_socket()) comes from a server too: main() looks at both.
// Servers pass a query string without "=" as arguments, so arguments are
// looked at only when this is false. Never throws.
bool started_by_a_server(const cgi::Environment& env) noexcept;

// What a run by a person writes, and its exit code.
struct PersonAnswer {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The answer to the arguments after the program's name: --version prints the
// version line on standard output and --help (or -h) the description there,
// both with exit code 0; no argument, or any other, puts the description on
// standard error with exit code 2. Throws only std::bad_alloc.
PersonAnswer answer_person(std::span<const std::string_view> args);

// Writes answer_person() for the process's arguments and returns its exit
// code. Never throws.
int run_for_a_person(int argc, char** argv) noexcept;

}  // namespace app
