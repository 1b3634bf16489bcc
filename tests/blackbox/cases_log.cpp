// Black-box rows for the failure log: a memo that could not be read or
// saved, and an action's error page, write one line on standard error (in
// the FastCGI mode, FCGI_STDERR records, which the peer passes on to its
// standard error); a caller's own mistake and a memo or balance sheet that
// does not exist write none. Standard output is the same as without the log.

#include <cerrno>
#include <string>

#include "runner.h"

namespace blackbox {
namespace {

const Files kMemos = {dir("C:\\Memos")};
const std::string kMemoFile = "C:\\Memos\\1.rtf";

// A memo key far longer than a log line, and the line its failure makes:
// the first 4092 bytes, "..." and the line feed.
const std::string kLongKey(6000, '7');
const std::string kLongLine =
    (answers::kLogPrefix + ("setmemo: " + answers::create_failure("C:\\Memos\\" + kLongKey, ""))).substr(0, 4092) +
    "...\n";

// A row and the failure log it must write (set apart from the designated
// initialisers, which GCC misreads when a later member follows a skipped one).
Row logging(Row row, Pattern log) {
  row.log = std::move(log);
  return row;
}

const Row kLogRows[] = {
    logging({.name = "log_getmemo_of_a_memo_never_saved_is_quiet",
             .request = post("/getmemo", "path=C:\\Memos&cnpj=1"),
             .before = kMemos,
             .want = ok(open_failure(kMemoFile, ENOENT))},
            Pattern("")),
    logging({.name = "log_getmemo_in_a_missing_directory_is_quiet",
             .request = post("/getmemo", "path=C:\\Nowhere&cnpj=1"),
             .before = kMemos,
             .want = ok(open_failure("C:\\Nowhere\\1.rtf", ENOENT))},
            Pattern("")),
    logging({.name = "log_setmemo_into_a_missing_directory",
             .request = post("/setmemo", "path=C:\\Nowhere&cnpj=1&memo=x"),
             .before = kMemos,
             .want = ok(create_failure("C:\\Nowhere\\1.rtf", ENOENT))},
            logged("setmemo", create_failure("C:\\Nowhere\\1.rtf", ENOENT))),
    logging({.name = "log_getmemo_of_a_directory",
             .request = post("/getmemo", "path=C:\\Memos&cnpj=1"),
             .before = {dir("C:\\Memos"), dir(kMemoFile)},
             .want = ok(open_failure(kMemoFile, EISDIR))},
            logged("getmemo", open_failure(kMemoFile, EISDIR))),
    // A control byte in the message (here a CR in the name the caller
    // sent) cannot start a line of its own.
    logging({.name = "log_control_bytes_escaped",
             .request = post("/setmemo", "path=C:\\No%0Dwhere%0AZorvanWebServerMemo:+x&cnpj=1&memo=x"),
             .before = kMemos,
             .want = ok(create_failure("C:\\No\rwhere\nZorvanWebServerMemo: x\\1.rtf", ENOENT)),
             .host = Host::posix,
             .why = "Windows refuses CR and LF in a file name with a reason of its own"},
            logged("setmemo", create_failure("C:\\No\\x0dwhere\\x0aZorvanWebServerMemo: x\\1.rtf", ENOENT))),
    // The program's text is Windows-1252 and the line UTF-8: each byte is
    // its character (0x80 the euro sign, 0x9B a closing angle quote, never
    // the terminal's control sequence introducer), and the bytes
    // Windows-1252 leaves undefined, DEL and ESC are escaped.
    logging({.name = "log_high_bytes_in_utf8",
             .request = post("/setmemo", "path=C:\\N%E9%80%9B%81%8D%8F%90%9D%7F%1B%A0%FF&cnpj=1&memo=x"),
             .before = kMemos,
             .want = ok(create_failure("C:\\N\xE9\x80\x9B\x81\x8D\x8F\x90\x9D\x7F\x1B\xA0\xFF\\1.rtf", ENOENT)),
             .host = Host::posix,
             .why = "a Windows file name holds characters of the system's code page, not any byte"},
            logged("setmemo", create_failure("C:\\N\xC3\xA9\xE2\x82\xAC\xE2\x80\xBA\\x81\\x8d\\x8f\\x90\\x9d"
                                             "\\x7f\\x1b\xC2\xA0\xC3\xBF\\1.rtf",
                                             ENOENT))),
    // A failure that quotes a caller's long text makes one line of 4096
    // bytes at most, cut with "...".
    logging({.name = "log_long_line_cut",
             .request = post("/setmemo", "path=C:\\Memos&cnpj=" + kLongKey + "&memo=x"),
             .before = kMemos,
             .want = ok(create_failure("C:\\Memos\\" + kLongKey + ".rtf", ENAMETOOLONG))},
            Pattern(kLongLine)),
    logging({.name = "log_setmemo_while_another_process_reads",
             .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=x"),
             .before = {dir("C:\\Memos"), file(kMemoFile, "old\r\n")},
             .want = ok(create_failure(kMemoFile, EWOULDBLOCK)),
             .host = Host::posix,
             .why = "the runner holds the memo with flock(), which Windows share modes do not see",
             .lock = {kMemoFile, false}},
            logged("setmemo", create_failure(kMemoFile, EWOULDBLOCK))),
    logging({.name = "log_setmemo_saved_is_quiet",
             .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=x"),
             .before = kMemos,
             .want = ok(kSaved),
             .after = Files{dir("C:\\Memos"), file(kMemoFile, "x\r\n")}},
            Pattern("")),
    logging({.name = "log_setmemo_body_that_cannot_be_decoded_is_quiet",
             .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=%zz"),
             .before = kMemos,
             .want = ok("Invalid URL encoded character (%zz) at position 6")},
            Pattern("")),
    logging({.name = "log_setmemo_without_path_is_quiet",
             .request = post("/setmemo", "cnpj=1&memo=x"),
             .before = kMemos,
             .want = ok(kNoDirectory)},
            Pattern("")),
    // A save refused because the body ended before its length is a save
    // that failed: the operator sees it (a client or a proxy cut it off).
    logging({.name = "log_setmemo_body_cut_short",
             .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=x").with("CONTENT_LENGTH", "100"),
             .before = kMemos,
             .want = ok(kReadError)},
            logged("setmemo", kReadError)),
    logging({.name = "log_balancete_missing_is_quiet",
             .request = get("/balancete", "ano=2023&loja=7"),
             .want = ok(not_found("C:\\Zorvan\\Zorvan.Net\\Balancetes\\2023\\7.xml"))},
            Pattern("")),
    logging({.name = "log_balancete_error_page",
             .request = get("/balancete", "ano=%zz"),
             .want = error_500("Invalid URL encoded character (%zz) at position 5")},
            logged("balancete", "Invalid URL encoded character (%zz) at position 5")),
    logging({.name = "log_unknown_path_is_quiet",
             .request = post("/nada", "path=C:\\Nowhere&cnpj=1&memo=x"),
             .want = nothing()},
            Pattern("")),
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(FailureLog, BlackBox, ::testing::ValuesIn(kLogRows), row_name);

}  // namespace blackbox
