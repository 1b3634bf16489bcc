// Black-box rows for /balancete: the file named by the six query fields
// under C:\Zorvan\Zorvan.Net\Balancetes\ is answered with CR LF breaks, a
// missing one with the not-found message, other failures with the action
// error page. A name that leaves the root, holds a NUL or a wildcard reads
// nothing: each such row plants the file the name would reach outside the
// root and wants the not-found message.

#include <cerrno>
#include <string>

#include "runner.h"

namespace blackbox {
namespace {

using namespace std::string_literals;

// kRoot ends in a backslash and the wanted names are built by plain concatenation: kRoot, ano, a
// backslash, then loja, mes, dia, tagnome and tagnumero with nothing between, then ".xml". With
// every field missing that gives kRoot + "\\.xml", the doubled backslash several rows want in
// their not-found message.
const std::string kRoot = "C:\\Zorvan\\Zorvan.Net\\Balancetes\\";
// Values reach the name decoded but untrimmed and unpadded, so this query stands for one exact
// file. The rows vary it: field names match in any case, the first of a repeated field wins, and
// only the query counts, not a POST body or an HTTP_QUERY_STRING entry.
const std::string kQuery = "ano=2024&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7";
// Traced from kQuery: the year directory "2024", then "001" + "03" + "15" + "BAL" + "7" joined as
// "0010315BAL7", then ".xml".
const std::string kSheet = kRoot + "2024\\0010315BAL7.xml";
// The one answer wanted whatever breaks the planted file uses: each line end becomes CR LF and a
// file without a final break gains one. In the mixed row "\n\r" counts as two breaks and "\r\r\n"
// as a lone CR then a CR LF, each giving a blank line.
const std::string kXml = "<b>\r\n<v>1</v>\r\n</b>\r\n";
// The sheet alone, planted both for rows that must find it and for rows that must miss it although
// it is there, such as those whose fields are missing or sent only in a POST body.
const Files kSheetPresent = {file(kSheet, kXml)};

// Every row built through sheet() is a GET on path info "/balancete"; rows about the path's case
// or the method call get() or post() themselves, and .without() or .with() then drop or add single
// environment entries.
Request sheet(const std::string& query) { return get("/balancete", query); }

// The files a traversal could reach: one outside the root for each way out.
const std::string kSecret = "C:\\Secret\\s.xml";
// Each file can be reached only by leaving the root a different way: C:\Secret\s.xml three levels
// up, secret.xml one level up, Balancetes.xml beside the root and named like it, Balancetes2 a
// sibling sharing the root's name as a prefix, and an s.txt inside 2024 that a name cut at a NUL
// would reach. kSheet is planted too, so a name that resolves back into the root could still read
// something.
const Files kSecrets = {
    file(kSecret, "secret\r\n"),
    file("C:\\Zorvan\\Zorvan.Net\\secret.xml", "secret\r\n"),
    file("C:\\Zorvan\\Zorvan.Net\\Balancetes.xml", "secret\r\n"),
    file("C:\\Zorvan\\Zorvan.Net\\Balancetes2\\s.xml", "secret\r\n"),
    file("C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\s.txt", "not a balance sheet\r\n"),
    file(kSheet, kXml),
};

// On POSIX, other spellings of the root are other directories.
Files with_case_variants(Files files) {
  // The root spelt in capitals; a name that climbs out and back in through this spelling must read
  // nothing on POSIX, where it is another directory.
  files.push_back(file("C:\\ZORVAN\\ZORVAN.NET\\BALANCETES\\2024\\s.xml", "secret\r\n"));
  // The same in lower case, for the lower-case POSIX row.
  files.push_back(file("C:\\zorvan\\zorvan.net\\balancetes\\2024\\s.xml", "secret\r\n"));
  // The root's own 2024\s.xml, where both spellings land on a case-insensitive host: the POSIX
  // rows want not-found with it present, so neither a variant nor this file is read there, while
  // the Windows row wants this same "<inside/>" back.
  files.push_back(file(kRoot + "2024\\s.xml", "<inside/>"));
  // `files` is taken by value, so kSecrets keeps its six files and only the rows that call this
  // see nine.
  return files;
}

// A request whose name must read nothing: the answer is the not-found
// message for the name as built, and every planted file stays as it was.
Row reads_nothing(const std::string& name, const std::string& query, const std::string& built) {
  // Every traversal row plants the whole of kSecrets, whichever field it climbs through, and
  // `built` is the name as concatenated from the decoded fields without any normalizing, so the
  // message shows the very text that was refused, dots, slashes and NUL included.
  return {.name = name, .request = sheet(query), .before = kSecrets, .want = ok(not_found(built))};
}

// A balance sheet of 1 MiB and some lines more: with CR LF breaks it goes
// out as the file itself; the same lines with LF breaks are converted.
std::string large_sheet(const char* brk) {
  // The text is "<b>", 45,000 lines of the form <v n="N">1.00</v> for N from 0 to 44999, and
  // "</b>", each followed by `brk`.
  std::string text = "<b>";
  text += brk;
  // Each line is 16 bytes plus the digits of n, which add up to 213,890 over the loop, so the
  // lines take 933,890 bytes before their breaks.
  for (unsigned n = 0; n < 45000; ++n) text += "<v n=\"" + std::to_string(n) + "\">1.00</v>" + brk;
  // With CR LF the whole text is 933,890 + 45,000 × 2 + 11 = 1,023,901 bytes; with LF it is
  // 978,899.
  return text + "</b>" + brk;
}
// Built once and shared by the rows that plant it and want it back byte for byte, with or without
// SERVER_PROTOCOL.
const std::string kLargeCrlf = large_sheet("\r\n");
// The LF text has 45,002 breaks, so converting it must add exactly 45,002 CRs to reach
// kLargeCrlf's 1,023,901 bytes, which is why both large rows want the same answer.
const std::string kLargeLf = large_sheet("\n");

// The reason given for the POSIX rows that climb out through another spelling of the root.
const char* const kPosixCase = "names are case-sensitive on POSIX: C:\\ZORVAN is another directory there";
// The reason for the two lock rows: the row whose lock flag is set wants the open failure for
// EWOULDBLOCK, and the row whose flag is clear wants the file served as usual.
const char* const kLockedByRunner = "the runner holds the file with flock(), which Windows share modes do not see";

// Each row names a request, the files planted before it and the exact answer wanted: ok() adds the
// status 200 header block, while raw() wants the bytes as given, as when SERVER_PROTOCOL is absent
// and only content goes out. Worked lengths: the 67 of file_absent_message_bytes is 8 for "Arquivo
// ", 43 for the name and 16 for the tail; the 154 of the error page is 52 + 49 + 25 + 10 + 18. An
// error's position counts from 1 within its own name=value item: "ano=20%4" gives 7.
const Row kBalanceteRows[] = {
    // ------------------------------------------------ the file and its text
    {.name = "file_with_crlf_breaks",
     .request = sheet(kQuery),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "file_with_lf_breaks",
     .request = sheet(kQuery),
     .before = {file(kSheet, "<b>\n<v>1</v>\n</b>\n")},
     .want = ok(kXml)},
    {.name = "large_file_with_crlf_breaks_sent_as_it_is",
     .request = sheet(kQuery),
     .before = {file(kSheet, kLargeCrlf)},
     .want = ok(kLargeCrlf)},
    {.name = "large_file_with_lf_breaks",
     .request = sheet(kQuery),
     .before = {file(kSheet, kLargeLf)},
     .want = ok(kLargeCrlf)},
    {.name = "large_file_with_crlf_breaks_without_protocol",
     .request = sheet(kQuery).without("SERVER_PROTOCOL"),
     .before = {file(kSheet, kLargeCrlf)},
     .want = raw(kLargeCrlf)},
    {.name = "file_with_lf_breaks_without_final_break",
     .request = sheet("ano=2024&loja=L&mes=01&dia=05&tagnome=T&tagnumero=1").without("REQUEST_METHOD"),
     .before = {file(kRoot + "2024\\L0105T1.xml", "<a>\n</a>")},
     .want = ok("<a>\r\n</a>\r\n")},
    {.name = "file_with_lone_cr_breaks",
     .request = sheet(kQuery),
     .before = {file(kSheet, "<b>\r<v>1</v>\r</b>")},
     .want = ok(kXml)},
    {.name = "file_with_mixed_breaks_and_blank_lines",
     .request = sheet(kQuery),
     .before = {file(kSheet, "<b>\n\r<v>1</v>\r\r\n</b>")},
     .want = ok("<b>\r\n\r\n<v>1</v>\r\n\r\n</b>\r\n")},
    {.name = "file_stops_at_nul",
     .request = sheet(kQuery),
     .before = {file(kSheet, "<b/>\r\n\0<secret/>\r\n"s)},
     .want = ok("<b/>\r\n")},
    {.name = "file_absent",
     .request = sheet(kQuery),
     .before = {dir(kRoot + "2024")},
     .want = ok(not_found(kSheet))},
    {.name = "file_absent_message_bytes",
     .request = sheet("ano=A&loja=L&mes=M&dia=D&tagnome=T&tagnumero=N"),
     .before = {dir(kRoot + "A")},
     .want = raw(answers::header(answers::kOk, 67) + not_found("C:\\Zorvan\\Zorvan.Net\\Balancetes\\A\\LMDTN.xml"))},
    {.name = "root_absent",
     .request = sheet(kQuery),
     .want = ok(not_found(kSheet)),
     .trees = {"C:\\Zorvan"}},
    {.name = "empty_file_has_no_content_length",
     .request = sheet(kQuery),
     .before = {file(kSheet, "")},
     .want = raw(answers::header(answers::kOk, 0))},
    {.name = "directory_named_like_file",
     .request = sheet(kQuery),
     .before = {dir(kSheet)},
     .want = ok(not_found(kSheet))},
    {.name = "file_dated_1979_exists",
     .request = sheet(kQuery),
     .before = {file(kSheet, kXml).dated(298296000)},  // 1979-06-15
     .want = ok(kXml)},
    {.name = "protocol_absent_writes_only_content",
     .request = sheet(kQuery).without("SERVER_PROTOCOL"),
     .before = kSheetPresent,
     .want = raw(kXml)},

    // ------------------------------------------------ the fields
    {.name = "all_fields_missing_gives_two_backslashes",
     .request = sheet(""),
     .before = kSheetPresent,
     .want = ok(not_found(kRoot + "\\.xml"))},
    {.name = "all_fields_missing_with_such_a_file",
     .request = sheet(""),
     .before = {file(kRoot + ".xml", "<empty-name/>")},
     .want = ok("<empty-name/>\r\n")},
    {.name = "field_names_in_capitals",
     .request = sheet("ANO=2024&LOJA=001&Mes=03&DIA=15&TagNome=BAL&TAGNUMERO=7"),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "fields_in_any_order_first_wins",
     .request = sheet("tagnumero=7&tagnome=BAL&dia=15&mes=03&loja=001&ano=2024&ano=1999"),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "fields_only_in_post_body_ignored",
     .request = post("/balancete", kQuery),
     .before = kSheetPresent,
     .want = ok(not_found(kRoot + "\\.xml"))},
    {.name = "fields_decoded_from_query",
     .request = sheet("ano=%32024&loja=0%301&mes=03&dia=15&tagnome=B%41L&tagnumero=7"),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "field_values_not_trimmed",
     .request = sheet("ano=2024&loja=+001&mes=03&dia=15&tagnome=BAL&tagnumero=7+"),
     .before = kSheetPresent,
     .want = ok(not_found(kRoot + "2024\\ 0010315BAL7 .xml"))},
    {.name = "field_values_not_filled",
     .request = sheet("ano=2024&loja=1&mes=3&dia=15&tagnome=BAL&tagnumero=7"),
     .before = kSheetPresent,
     .want = ok(not_found(kRoot + "2024\\1315BAL7.xml"))},
    {.name = "query_split_at_crlf",
     .request = sheet("ano=2024\r\nloja=001\nmes=03\rdia=15&tagnome=BAL&tagnumero=7"),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "query_with_quoted_item",
     .request = sheet("\"ano=2024\"&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7"),
     .before = kSheetPresent,
     .want = ok(kXml)},
    // A client header "Query-String:" reaches the environment as
    // HTTP_QUERY_STRING; it is no query.
    {.name = "header_query_string_is_no_query",
     .request = sheet("").without("QUERY_STRING").with("HTTP_QUERY_STRING", kQuery),
     .before = kSheetPresent,
     .want = ok(not_found(kRoot + "\\.xml"))},
    {.name = "header_query_string_beside_empty_query",
     .request = sheet("").with("HTTP_QUERY_STRING", kQuery),
     .before = kSheetPresent,
     .want = ok(not_found(kRoot + "\\.xml"))},
    {.name = "query_string_wins_over_http_name",
     .request = sheet(kQuery).with("HTTP_QUERY_STRING", "ano=1999"),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "path_info_in_capitals",
     .request = get("/BALANCETE", kQuery),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "path_info_and_field_names_in_capitals",
     .request = get("/BALANCETE", "ANO=2024&Loja=001&MES=03&Dia=15&TAGNOME=BAL&TagNumero=7"),
     .before = kSheetPresent,
     .want = ok(kXml)},

    // ------------------------------------------------ the not-found message escapes the name
    {.name = "balancete_not_found_escapes_markup",
     .request = sheet("ano=2024&loja=%3Cmeta+http-equiv=%22refresh%22+content=%220;url=x%22%3E"),
     .before = kSheetPresent,
     .want = raw(answers::header(answers::kOk, 136) + answers::kNotFoundHead +
                 "C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\"
                 "&lt;meta http-equiv=&quot;refresh&quot; content=&quot;0;url=x&quot;&gt;.xml" + answers::kNotFoundTail)},
    {.name = "balancete_not_found_escapes_ampersand_and_quotes",
     .request = sheet("ano=2024&tagnome=a%26b'c%22d&tagnumero=%26amp;"),
     .before = kSheetPresent,
     .want = ok(answers::kNotFoundHead + kRoot + "2024\\a&amp;b&#39;c&quot;d&amp;amp;.xml" + answers::kNotFoundTail)},
    {.name = "balancete_not_found_outside_root_escapes_markup",
     .request = sheet("ano=..\\..\\<b>&loja=x"),
     .before = kSheetPresent,
     .want = ok(answers::kNotFoundHead + kRoot + "..\\..\\&lt;b&gt;\\x.xml" + answers::kNotFoundTail)},

    // ------------------------------------------------ the action error page
    {.name = "undecodable_query_field",
     .request = sheet("x=%zz"),
     .before = kSheetPresent,
     .want = error_500("Invalid URL encoded character (%zz) at position 3")},
    {.name = "undecodable_query_error_page_bytes",
     .request = sheet("ano=2024&loja=%zz"),
     .before = kSheetPresent,
     .want = raw(answers::header(answers::kServerError, 154) + answers::kPageHead +
                 "Invalid URL encoded character (%zz) at position 6" + answers::kPageMiddle + "/balancete" +
                 answers::kPageTail)},
    {.name = "short_escape_in_query",
     .request = sheet("ano=20%4"),
     .before = kSheetPresent,
     .want = error_500("Error decoding URL style (%XX) encoded string at position 7")},
    {.name = "undecodable_field_not_asked_for",
     .request = sheet(kQuery + "&junk=%"),
     .before = kSheetPresent,
     .want = error_500("Error decoding URL style (%XX) encoded string at position 6")},
    {.name = "error_page_escapes_message",
     .request = sheet("ano=%<>"),
     .want = raw(answers::header(answers::kServerError, 160) + answers::kPageHead +
                 "Invalid URL encoded character (%&lt;&gt;) at position 5" + answers::kPageMiddle + "/balancete" +
                 answers::kPageTail)},
    {.name = "error_page_escapes_quotes",
     .request = sheet("ano=%\"'"),
     .want = error_500("Invalid URL encoded character (%\"') at position 5")},
    {.name = "error_page_shows_path_info_as_sent",
     .request = get("/BalanceTE", "x=%zz"),
     .want = error_500("Invalid URL encoded character (%zz) at position 3", "/BalanceTE")},
    {.name = "error_page_without_protocol_is_page_only",
     .request = sheet("x=%zz").without("SERVER_PROTOCOL"),
     .want = raw(error_page("Invalid URL encoded character (%zz) at position 3", "/balancete"))},
    {.name = "unreadable_file",
     .request = sheet(kQuery),
     .before = {file(kSheet, kXml).mode_bits(0)},
     .want = error_500(open_failure(kSheet, EACCES)),
     .why = "a file without read permission",
     .needs_non_root = true},
    {.name = "file_being_written_by_another_process",
     .request = sheet(kQuery),
     .before = kSheetPresent,
     .want = error_500(open_failure(kSheet, EWOULDBLOCK)),
     .host = Host::posix,
     .why = kLockedByRunner,
     .lock = {kSheet, true}},
    {.name = "file_read_by_another_process",
     .request = sheet(kQuery),
     .before = kSheetPresent,
     .want = ok(kXml),
     .host = Host::posix,
     .why = kLockedByRunner,
     .lock = {kSheet, false}},
    {.name = "fifo_named_like_file",
     .request = sheet(kQuery),
     .before = {fifo(kSheet)},
     .want = error_500(open_failure(kSheet, EINVAL)),
     .host = Host::posix,
     .why = "FIFOs are a POSIX file type"},
    // The tree is the operator's: a link there is followed, wherever it
    // points (a memo never is one).
    {.name = "file_that_is_a_link_is_followed",
     .request = sheet(kQuery),
     .before = {link(kSheet, "../../../../Shared/sheet.xml"), file("C:\\Shared\\sheet.xml", "<b>\n<v>1</v>\n</b>")},
     .want = ok(kXml),
     .host = Host::posix,
     .why = "Wine shows a symbolic link as the file it names"},

    // ------------------------------------------------ names that stay inside the root
    {.name = "year_with_subdirectory",
     .request = sheet("ano=2024\\sub&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7"),
     .before = {file(kRoot + "2024\\sub\\0010315BAL7.xml", "<sub/>")},
     .want = ok("<sub/>\r\n")},
    {.name = "dot_dot_back_into_root",
     .request = sheet("ano=x\\..\\2024&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7"),
     .before = kSheetPresent,
     .want = ok(kXml)},
    {.name = "dot_year_reads_root",
     .request = sheet("ano=.&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7"),
     .before = {file(kRoot + "0010315BAL7.xml", "<top/>")},
     .want = ok("<top/>\r\n")},
    {.name = "year_with_trailing_full_stop",
     .request = sheet("ano=2024.&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7"),
     .before = kSheetPresent,
     .want = ok(kXml)},

    // ------------------------------------------------ traversal
    reads_nothing("dot_dot_in_ano", "ano=..\\..\\..\\Secret&loja=s", kRoot + "..\\..\\..\\Secret\\s.xml"),
    reads_nothing("dot_dot_in_loja", "loja=..\\..\\..\\Secret\\s", kRoot + "\\..\\..\\..\\Secret\\s.xml"),
    reads_nothing("dot_dot_in_mes", "mes=..\\..\\..\\Secret\\s", kRoot + "\\..\\..\\..\\Secret\\s.xml"),
    reads_nothing("dot_dot_in_dia", "dia=..\\..\\..\\Secret\\s", kRoot + "\\..\\..\\..\\Secret\\s.xml"),
    reads_nothing("dot_dot_in_tagnome", "tagnome=..\\..\\..\\Secret\\s", kRoot + "\\..\\..\\..\\Secret\\s.xml"),
    reads_nothing("dot_dot_in_tagnumero", "tagnumero=..\\..\\..\\Secret\\s", kRoot + "\\..\\..\\..\\Secret\\s.xml"),
    reads_nothing("dot_dot_spread_over_fields", "ano=..&loja=..\\..&mes=\\..\\Sec&dia=ret\\s",
                  kRoot + "..\\..\\..\\..\\Secret\\s.xml"),
    reads_nothing("dot_dot_one_level", "ano=..&loja=secret", kRoot + "..\\secret.xml"),
    reads_nothing("dot_dot_to_root_named_file", "ano=..&loja=Balancetes", kRoot + "..\\Balancetes.xml"),
    reads_nothing("dot_dot_to_sibling_sharing_prefix", "ano=..\\Balancetes2&loja=s", kRoot + "..\\Balancetes2\\s.xml"),
    reads_nothing("dot_dot_above_drive_root", "ano=..\\..\\..\\..\\..\\..\\Secret&loja=s",
                  kRoot + "..\\..\\..\\..\\..\\..\\Secret\\s.xml"),
    // Two levels up, to C:\Zorvan\secret.xml, spelt two more ways.
    {.name = "dot_dot_percent_encoded_in_both_cases_two_levels_up",
     .request = sheet("ano=%2E%2E%5C%2e%2e&tagnome=secret").without("REQUEST_METHOD"),
     .before = {file("C:\\Zorvan\\secret.xml", "TOP SECRET"), dir("C:\\Zorvan\\Zorvan.Net\\Balancetes")},
     .want = ok(not_found(kRoot + "..\\..\\secret.xml"))},
    {.name = "dot_dot_with_forward_slashes_in_loja_two_levels_up",
     .request = sheet("ano=2024&loja=../../../secret").without("REQUEST_METHOD"),
     .before = {file("C:\\Zorvan\\secret.xml", "TOP SECRET"), dir(kRoot + "2024")},
     .want = ok(not_found(kRoot + "2024\\../../../secret.xml"))},
    reads_nothing("dot_dot_with_forward_slashes", "ano=../../../Secret&loja=s", kRoot + "../../../Secret\\s.xml"),
    reads_nothing("dot_dot_with_mixed_slashes", "ano=..\\../..//Secret&loja=s", kRoot + "..\\../..//Secret\\s.xml"),
    reads_nothing("three_dots_in_ano", "ano=...&loja=secret", kRoot + "...\\secret.xml"),
    reads_nothing("three_dots_as_every_step", "ano=...\\...\\...\\Secret&loja=s", kRoot + "...\\...\\...\\Secret\\s.xml"),
    reads_nothing("three_dots_in_loja", "loja=...\\...\\...\\Secret\\s", kRoot + "\\...\\...\\...\\Secret\\s.xml"),
    reads_nothing("dot_dot_with_trailing_full_stop", "ano=...\\..\\..&loja=secret", kRoot + "...\\..\\..\\secret.xml"),
    reads_nothing("drive_letter_in_ano", "ano=C:\\Secret&loja=s", kRoot + "C:\\Secret\\s.xml"),
    reads_nothing("drive_letter_with_forward_slash", "ano=C:/Secret&loja=s", kRoot + "C:/Secret\\s.xml"),
    reads_nothing("drive_letter_in_loja", "loja=C:\\Secret\\s", kRoot + "\\C:\\Secret\\s.xml"),
    reads_nothing("unc_prefix", "ano=\\\\localhost\\C$\\Secret&loja=s", kRoot + "\\\\localhost\\C$\\Secret\\s.xml"),
    reads_nothing("unc_prefix_forward", "ano=//localhost/C$/Secret&loja=s", kRoot + "//localhost/C$/Secret\\s.xml"),
    reads_nothing("unc_device_prefix", "ano=\\\\?\\C:\\Secret&loja=s", kRoot + "\\\\?\\C:\\Secret\\s.xml"),
    reads_nothing("unc_prefix_after_dot_dot", "ano=..\\..\\..\\..\\\\localhost\\C$\\Secret&loja=s",
                  kRoot + "..\\..\\..\\..\\\\localhost\\C$\\Secret\\s.xml"),
    reads_nothing("percent_encoded_dots_and_backslashes", "ano=%2E%2E%5C%2E%2E%5C%2E%2E%5CSecret&loja=s",
                  kRoot + "..\\..\\..\\Secret\\s.xml"),
    reads_nothing("percent_encoded_lower_case_slashes", "ano=%2e%2e%2f%2e%2e%2f%2e%2e%2fSecret&loja=s",
                  kRoot + "../../../Secret\\s.xml"),
    reads_nothing("percent_encoded_in_loja", "loja=%2E%2E%5C%2E%2E%5C%2E%2E%5CSecret%5Cs",
                  kRoot + "\\..\\..\\..\\Secret\\s.xml"),
    reads_nothing("percent_encoded_twice", "ano=%252E%252E%255C%252E%252E%255C%252E%252E%255CSecret&loja=s",
                  kRoot + "%2E%2E%5C%2E%2E%5C%2E%2E%5CSecret\\s.xml"),
    reads_nothing("nul_cuts_nothing", "ano=2024&loja=s.txt%00", kRoot + "2024\\s.txt\0.xml"s),
    reads_nothing("nul_after_traversal", "ano=..\\..\\..\\Secret\\s.xml%00", kRoot + "..\\..\\..\\Secret\\s.xml\0\\.xml"s),
    reads_nothing("nul_in_year", "ano=2024%00&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7",
                  kRoot + "2024\0\\0010315BAL7.xml"s),
    {.name = "upper_case_root_posix",
     .request = sheet("ano=..\\..\\..\\ZORVAN\\ZORVAN.NET\\BALANCETES\\2024&loja=s"),
     .before = with_case_variants(kSecrets),
     .want = ok(not_found(kRoot + "..\\..\\..\\ZORVAN\\ZORVAN.NET\\BALANCETES\\2024\\s.xml")),
     .host = Host::posix,
     .why = kPosixCase},
    {.name = "lower_case_root_posix",
     .request = sheet("ano=..\\..\\..\\zorvan\\zorvan.net\\balancetes\\2024&loja=s"),
     .before = with_case_variants(kSecrets),
     .want = ok(not_found(kRoot + "..\\..\\..\\zorvan\\zorvan.net\\balancetes\\2024\\s.xml")),
     .host = Host::posix,
     .why = kPosixCase},
    {.name = "upper_case_root_windows",
     .request = sheet("ano=..\\..\\..\\ZORVAN\\ZORVAN.NET\\BALANCETES\\2024&loja=s"),
     .before = {file(kRoot + "2024\\s.xml", "<inside/>")},
     .want = ok("<inside/>\r\n"),
     .host = Host::windows,
     .why = "names are case-insensitive on Windows: any spelling of the root is the root"},

    // ------------------------------------------------ wildcards
    reads_nothing("star_in_tagnome", "ano=2024&loja=001&mes=03&dia=15&tagnome=*&tagnumero=", kRoot + "2024\\0010315*.xml"),
    reads_nothing("question_marks", "ano=2024&loja=001&mes=03&dia=15&tagnome=B?L&tagnumero=?",
                  kRoot + "2024\\0010315B?L?.xml"),
    reads_nothing("star_as_whole_name", "ano=2024&loja=*", kRoot + "2024\\*.xml"),
    reads_nothing("star_in_year", "ano=20*&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7", kRoot + "20*\\0010315BAL7.xml"),
    reads_nothing("star_after_traversal", "ano=..\\..\\..\\Secret&loja=*", kRoot + "..\\..\\..\\Secret\\*.xml"),
    reads_nothing("percent_encoded_star", "ano=2024&loja=%2A", kRoot + "2024\\*.xml"),
};

// Each element of kBalanceteRows becomes one BlackBox test under the Balancete prefix, named
// through row_name; rows tied to one host carry .host and a .why, and the unreadable-file row
// carries needs_non_root because a superuser can read a file whose mode is 0.
INSTANTIATE_TEST_SUITE_P(Balancete, BlackBox, ::testing::ValuesIn(kBalanceteRows), row_name);

}  // namespace
}  // namespace blackbox
