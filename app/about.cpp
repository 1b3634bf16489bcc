// The program's own words for a person at a terminal. Plain ASCII, so that
// any terminal shows them as they are.

#include "app/about.h"

#include <vector>

#include "app/settings.h"
#include "base/line_prefix.h"
#include "cgi/application.h"
#include "cgi/failure_log.h"
#include "host/serving.h"

#ifndef ZORVAN_VERSION
#error "ZORVAN_VERSION must be defined (CMake passes the project's version)"
#endif

namespace app {

namespace {

// Shown after the version line: on standard output for --help or -h, and on standard error, after
// any error line, when there are no arguments or the wrong ones.
constexpr char kDescription[] =
    "Stores and returns customer memos and publishes balance-sheet files for\n"
    "other programs, behind a web server: POST /getmemo and /setmemo read and\n"
    "replace a customer's memo, GET /balancete returns a balance-sheet XML file.\n"
    "\n"
    "A web server runs it: once per request as a CGI program (the action in\n"
    "PATH_INFO, the request in the CGI variables and on standard input, the\n"
    "answer on standard output), or as a FastCGI application when it finds a\n"
    "listening socket on its standard input. Run by hand it serves nothing.\n"
    "\n"
    "One request by hand, without a server: set the CGI variables yourself,\n"
    "  env SERVER_PROTOCOL=HTTP/1.1 PATH_INFO=/balancete QUERY_STRING=ano=2024 \\\n"
    "    ZorvanWebServerMemo\n"
    "\n"
    "Usage: ZorvanWebServerMemo [--help | --version | --check]\n"
    "--check reads the settings (ZORVAN_*) as a run would and checks what they\n"
    "name, one line per check; exit status 0 when all is well, 1 otherwise.\n"
    "Documentation: README.md in the source tree; with the Debian package\n"
    "/usr/share/doc/zorvanwebservermemo/README.Debian; with the Windows zip\n"
    "README.txt beside the program.\n";

}  // namespace

// ZORVAN_VERSION is appended as text after the program's name and one space.
std::string version_line() { return std::string("ZorvanWebServerMemo ") + ZORVAN_VERSION; }

bool started_by_a_server(const cgi::Environment& env) noexcept {
  try {
    for (std::string_view name : kServerVariables) {
      // A variable set to the empty string counts as unset; the first non-empty one ends the
      // search.
      if (!env.get(name).empty()) return true;
    }
    return false;
  } catch (...) {
    return true;  // when in doubt, serve: a CGI answer must never change
  }
}

PersonAnswer answer_person(std::span<const std::string_view> args) {
  // Built before the checks, although --version alone never uses it.
  const std::string about = version_line() + "\n" + kDescription;
  if (args.size() == 1 && args[0] == "--version") return {0, version_line() + "\n", ""};
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return {0, about, ""};
  std::string err;
  // Only the first argument that is not --version, --help or -h is named: {"-x", "--help"} reports
  // '-x'.
  for (std::string_view a : args) {
    if (a != "--version" && a != "--help" && a != "-h") {
      err = std::string(base::kLinePrefix) + "unknown argument '" + std::string(a) + "'\n\n";
      break;
    }
  }
  // Known flags that come more than once or together, such as {"--help", "--version"}, land here.
  // With no arguments err stays empty, so only the description goes to standard error, still with
  // exit code 2.
  if (err.empty() && !args.empty()) err = std::string(base::kLinePrefix) + "one argument at most\n\n";
  return {2, "", err + about};
}

int run_for_a_person(int argc, char** argv) noexcept {
  try {
    std::vector<std::string_view> args;
    // argv[0], the program's name, is skipped; the views point into argv, which lives as long as
    // the process.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    PersonAnswer answer = answer_person(args);
    if (!answer.out.empty()) host::write_output(answer.out);
    host::write_error(answer.err);
    return answer.exit_code;
  } catch (...) {
    // Exit code 1 keeps a failure to build or write the answer apart from a usage error's 2.
    return 1;
  }
}

}  // namespace app
