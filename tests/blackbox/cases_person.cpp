// Black-box rows for a run by hand and for a CGI run with arguments. A
// person who starts the program outside any server gets its version and
// what it is; a server that passes a query string without "=" as arguments
// gets every byte of the answer it always had.

#include <string>

#include "runner.h"

#ifndef ZORVAN_VERSION
#error "ZORVAN_VERSION must be defined (CMake passes the project's version)"
#endif

namespace blackbox {
namespace {

const std::string kVersion = std::string("ZorvanWebServerMemo ") + ZORVAN_VERSION;
const std::string kRoot = "C:\\Zorvan\\Zorvan.Net\\Balancetes\\";
const Files kNoMemo = {dir("C:\\Memos")};
const std::vector<std::string> kAbout = {kVersion + "\n", "/getmemo", "PATH_INFO", "FastCGI", "README.md",
                                         "Usage: ZorvanWebServerMemo [--help | --version | --check]"};

// A request variable alone, with an argument that a person would use: a
// CGI run whose path matches no action, so it writes nothing and exits 0.
Row only(const std::string& name, const std::string& value) {
  return {.name = "cgi_run_with_only_" + name,
          .request = by_hand({"--help"}).with(name, value),
          .before = kNoMemo,
          .want = nothing()};
}

const Row kPersonRows[] = {
    // ------------------------------------------------ a person, by hand
    {.name = "by_hand_bare_describes_itself_on_stderr",
     .request = by_hand({}),
     .before = kNoMemo,
     .want = for_a_person(2, {}, kAbout)},
    {.name = "by_hand_version_on_stdout",
     .request = by_hand({"--version"}),
     .before = kNoMemo,
     .want = raw(kVersion + "\n")},
    {.name = "by_hand_help_on_stdout",
     .request = by_hand({"--help"}),
     .before = kNoMemo,
     .want = for_a_person(0, kAbout, {})},
    {.name = "by_hand_h_on_stdout", .request = by_hand({"-h"}), .before = kNoMemo, .want = for_a_person(0, kAbout, {})},
    {.name = "by_hand_unknown_argument",
     .request = by_hand({"/getmemo"}),
     .before = kNoMemo,
     .want = for_a_person(2, {}, {"unknown argument '/getmemo'", "Usage:"})},
    // The settings checked, one line each: nothing set, so the drives'
    // drive C: and the balance-sheet tree are what is looked at.
    {.name = "by_hand_check",
     .request = by_hand({"--check"}),
     .before = kNoMemo,
     .want = for_a_person(0, {"drive C: C:\\: ok\n", "the configuration is ok\n"}, {})},
    {.name = "by_hand_two_arguments",
     .request = by_hand({"--version", "--help"}),
     .before = kNoMemo,
     .want = for_a_person(2, {}, {"one argument at most", "Usage:"})},

    // ------------------------------------------------ a server, with arguments
    {.name = "cgi_setmemo_with_help_argument_unchanged",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=x").with_args({"--help"}),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\1.rtf", "x\r\n")}},
    // "--version" as a query string: the server passes it as an argument too.
    {.name = "cgi_balancete_query_without_equals_unchanged",
     .request = get("/balancete", "--version").with_args({"--version"}),
     .before = {},
     .want = ok(not_found(kRoot + "\\.xml"))},
    // A query string "--check" is a request, never the check.
    {.name = "cgi_balancete_query_check_unchanged",
     .request = get("/balancete", "--check").with_args({"--check"}),
     .before = {},
     .want = ok(not_found(kRoot + "\\.xml"))},
    {.name = "cgi_error_page_with_arguments_unchanged",
     .request = get("/balancete", "ano=%zz").with_args({"-h", "x"}),
     .before = {},
     .want = error_500("Invalid URL encoded character (%zz) at position 5")},
    // Content only (no protocol), as a person trying a request by hand sees it.
    {.name = "cgi_path_info_alone_with_argument_unchanged",
     .request = by_hand({"--help"}).with("PATH_INFO", "/getmemo"),
     .before = kNoMemo,
     .want = raw(kNoDirectory)},
    only("GATEWAY_INTERFACE", "CGI/1.1"),
    only("REQUEST_METHOD", "GET"),
    only("SERVER_PROTOCOL", "HTTP/1.1"),
    only("QUERY_STRING", "ano=2024"),
    only("CONTENT_LENGTH", "0"),
    only("SCRIPT_NAME", "/cgi-bin/ZorvanWebServerMemo"),
    // Socket activation for another process: not this one's listener.
    only("LISTEN_FDS", "1"),
};

INSTANTIATE_TEST_SUITE_P(Person, BlackBox, ::testing::ValuesIn(kPersonRows), row_name);

}  // namespace
}  // namespace blackbox
