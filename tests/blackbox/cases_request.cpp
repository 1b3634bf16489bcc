// Black-box rows for the request and the response: where each value comes
// from (never from a client header that reaches the environment as an
// HTTP_ name), CONTENT_LENGTH and the body, the field
// lists' splitting, decoding and lookup, dispatch by path info, and what is
// written for an empty protocol. They go through /setmemo and /getmemo,
// whose files show what the program read.

#include <cerrno>
#include <cstdio>
#include <string>

#include "runner.h"

namespace blackbox {
namespace {

using namespace std::string_literals;

// Every memo in these rows is this one file, since the memo's name is the path field, a backslash,
// the cnpj field and ".rtf", and nearly all bodies send path=C:\Memos and cnpj=1.
const std::string kMemoFile = "C:\\Memos\\1.rtf";
// Only the memo directory exists, so a /setmemo row has a place to create 1.rtf and a /getmemo row
// finds no memo there. The row protocol_absent_failure_message_only expects exactly that ENOENT
// open failure.
const Files kNoMemo = {dir("C:\\Memos")};
// Builds the one-file tree holding the memo with exactly `bytes`, used both as a row's state
// before the run and as the files expected after it. The bytes are compared as given, so stored
// memos carry the "\r\n" the program adds after the memo field.
Files memo_is(const std::string& bytes) { return {file(kMemoFile, bytes)}; }

// A body whose last bytes show how much of it was read: all of it stores
// "xyz", one byte less "xy", two less "x".
const std::string kBody = "path=C:\\Memos&cnpj=1&memo=xyz";
// The base request that most rows change through with() and without(), so each row differs from it
// only in the variables or options it names. It posts kBody to /setmemo.
const Request kSet = post("/setmemo", kBody);
// What a full read of kBody leaves on disk: the memo field "xyz" followed by "\r\n". /getmemo rows
// also start from it, so their expected answer "xyz\r\n" proves the file was read.
const Files kStored = memo_is("xyz\r\n");
// The decimal body length, 29 for kBody's 29 bytes, which rows wrap in prefixes and suffixes. For
// example, "00" + kLength gives "0029", still read as 29, while kLength + " " gives "29 ", which
// counts as no length.
const std::string kLength = std::to_string(kBody.size());
// Formats `n` in hexadecimal without any prefix, so each row can put "$", "0x", "X" or a sign in
// front of it. Upper-case digits are the default, and `lower` picks lower case to show that the
// digits' case need not match the prefix's.
std::string hex(unsigned long long n, bool lower = false) {
  // Sixteen hex digits cover any 64-bit value, so 24 bytes always leave room for the digits and
  // the terminating NUL.
  char text[24];
  // For 29 this writes "1D", or "1d" when `lower` is set. For (1 << 32) + 29 it writes
  // "10000001D", a value whose low 32 bits are 29.
  std::snprintf(text, sizeof text, lower ? "%llx" : "%llX", n);
  // The array decays to a pointer and is copied into the returned std::string up to its NUL, so
  // nothing points into the local buffer after the return.
  return text;
}
// "1D" for the 29-byte body. Behind "$", "0x" or "+0X" it reads as 29, but alone it counts as no
// number (content_length_hex_digits_without_prefix).
const std::string kLengthHex = hex(kBody.size());

// Only CONTENT_LENGTH changes and the body stays kBody, so the memo stored, if any, shows how many
// bytes the program took as the body.
Request set_length(const std::string& value) { return kSet.with("CONTENT_LENGTH", value); }

// A row where CONTENT_LENGTH `value` gives the whole body.
Row body_read(const std::string& name, const std::string& value) {
  // The memo directory starts empty, and the row expects kSaved plus a memo of exactly "xyz\r\n".
  // Only a length read as all 29 bytes yields that, since 28 would store "xy" and 27 "x". Rows
  // such as "$1D", "0x1D", "+29" and "  29" go through here.
  return {.name = name, .request = set_length(value), .before = kNoMemo, .want = ok(kSaved), .after = kStored};
}
// A row where CONTENT_LENGTH `value` promises more than arrives: setmemo
// stores nothing of a body cut short.
Row body_short(const std::string& name, const Request& request) {
  // Takes a whole Request rather than a length, so the cut can come from a larger CONTENT_LENGTH,
  // a closed standard input, or a different body sent with length 100. The memo already holds
  // "old\r\n" before the run, and the answer must be kReadError.
  return {.name = name, .request = request, .before = memo_is("old\r\n"), .want = ok(kReadError)};
}
// A row where CONTENT_LENGTH `value` gives no body: no content fields, so
// no "path", and no file is touched.
Row no_body_request(const std::string& name, const Request& request) {
  // Expects the message for a missing path field, because with no body read there are no fields at
  // all. kNoMemo has no memo file, and the row sets no files to expect afterwards. Chunked,
  // multipart and length rows all share this outcome.
  return {.name = name, .request = request, .before = kNoMemo, .want = ok(kNoDirectory)};
}
// Each length that counts as no body lands here: "", "0", a minus sign, a tab, a trailing blank,
// letters or a decimal point, "2147483648", and values such as 4294967325 (hex "10000001D") whose
// low 32 bits are 29. Those wrap rows show that the length is not cut down to 32 bits, because a
// cut would read the body whole.
Row no_body(const std::string& name, const std::string& value) { return no_body_request(name, set_length(value)); }

// kSet as a server passes a chunked request that it has removed the
// chunking from: no length, the transfer codings `codings`.
Request chunked(const std::string& codings) {
  // Removing CONTENT_LENGTH matters. Rows that add a length back
  // (chunked_with_a_length_the_length_counts, for example) show that a length which parses wins
  // over reading to the end of input, while "abc" still reads to the end.
  return kSet.without("CONTENT_LENGTH").with("HTTP_TRANSFER_ENCODING", codings);
}

// A row where path info `value` selects no action: nothing at all is
// written and nothing is stored.
Row no_action(const std::string& name, const Request& request) {
  // Built from kSet and friends, so a matched /setmemo would create C:\Memos\1.rtf and answer. The
  // expected nothing() means no bytes are written to output, so path info such as "/setmemo/",
  // "/set" or a client's HTTP_PATH_INFO reaches no action.
  return {.name = name, .request = request, .before = kNoMemo, .want = nothing()};
}

// One row per test, grouped by what is varied. A typical trace is
// content_length_smaller_than_body: a length of 27 reads "path=C:\Memos&cnpj=1&memo=x", so the
// memo field is "x" and the file holds "x\r\n". Rows with the same name would clash in the test
// list, so each .name must stay unique.
const Row kRequestRows[] = {
    // ------------------------------------------------ CONTENT_LENGTH
    {.name = "content_length_absent",
     .request = kSet.without("CONTENT_LENGTH"),
     .before = kNoMemo,
     .want = ok(kNoDirectory)},
    no_body("content_length_empty", ""),
    no_body("content_length_zero", "0"),
    body_read("content_length_leading_zeros", "00" + kLength),
    body_read("content_length_hex_dollar", "$" + kLengthHex),
    body_read("content_length_hex_0x", "0x" + kLengthHex),
    body_read("content_length_hex_capital_x_lower_digits", "X" + hex(kBody.size(), true)),
    body_read("content_length_plus_sign", "+" + kLength),
    body_read("content_length_sign_before_hex_prefix", "+0X" + kLengthHex),
    no_body("content_length_minus_sign", "-" + kLength),
    no_body("content_length_minus_hex", "-$" + kLengthHex),
    body_read("content_length_leading_blanks", "  " + kLength),
    no_body("content_length_leading_tab", "\t" + kLength),
    no_body("content_length_trailing_blank", kLength + " "),
    no_body("content_length_blank_after_sign", "+ " + kLength),
    no_body("content_length_two_signs", "+-" + kLength),
    no_body("content_length_letters_after_digits", kLength + "abc"),
    no_body("content_length_hex_digits_without_prefix", "1D"),
    no_body("content_length_prefix_without_digits", "0x"),
    no_body("content_length_dollar_alone", "$"),
    no_body("content_length_sign_alone", "-"),
    no_body("content_length_decimal_point", kLength + ".0"),
    no_body("content_length_past_32_bits", "2147483648"),
    no_body("content_length_wraps_to_body_size_in_32_bits", std::to_string((1ull << 32) + kBody.size())),
    no_body("content_length_hex_wraps_to_body_size_in_32_bits", "$" + hex((1ull << 32) + kBody.size())),
    no_body("content_length_most_negative", "-2147483648"),
    no_body("content_length_below_32_bits", "-2147483649"),
    // A huge length with a short body costs only what arrives; a setmemo
    // whose body ends before its length stores nothing, the other actions
    // read the fields of what arrived.
    body_short("content_length_largest_with_short_body", set_length("2147483647")),
    body_short("stdin_ends_before_content_length", set_length(std::to_string(kBody.size() + 10))),
    body_short("setmemo_body_cut_short_stores_nothing", set_length(std::to_string(kBody.size() + 1))),
    body_short("setmemo_body_cut_short_undecodable",
               post("/setmemo", "path=C:\\Memos&cnpj=1&memo=%zz").with("CONTENT_LENGTH", "100")),
    body_short("setmemo_body_cut_short_without_path", post("/setmemo", "cnpj=1&memo=x").with("CONTENT_LENGTH", "100")),
    {.name = "getmemo_body_cut_short_reads_what_arrived",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").with("CONTENT_LENGTH", "100"),
     .before = kStored,
     .want = ok("xyz\r\n")},
    {.name = "content_length_smaller_than_body",
     .request = set_length(std::to_string(kBody.size() - 2)),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("x\r\n")},
    {.name = "bytes_past_content_length_ignored",
     .request = post("/setmemo", kBody + "&path=C:\\Other&cnpj=2").with("CONTENT_LENGTH", kLength),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    body_short("stdin_closed", kSet.closing_stdin()),
    {.name = "stdin_closed_getmemo",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").closing_stdin(),
     .before = kStored,
     .want = ok(kNoDirectory)},
    // The length the server measured wins over HTTP_CONTENT_LENGTH, which a
    // client's "Content_Length:" header becomes on some servers.
    {.name = "content_length_wins_over_http_content_length",
     .request = kSet.with("HTTP_CONTENT_LENGTH", std::to_string(kBody.size() - 2)),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "content_length_wins_over_larger_http_content_length",
     .request = kSet.with("HTTP_CONTENT_LENGTH", std::to_string(kBody.size() + 10)),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "content_length_empty_falls_back_to_http_name",
     .request = kSet.with("CONTENT_LENGTH", "").with("HTTP_CONTENT_LENGTH", kLength),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "content_length_invalid_does_not_fall_back",
     .request = kSet.with("CONTENT_LENGTH", "abc").with("HTTP_CONTENT_LENGTH", kLength),
     .before = kNoMemo,
     .want = ok(kNoDirectory)},
    // A multipart/form-data body is read as the URL-encoded form like any
    // other: its parts are no fields, so "path" is missing.
    no_body_request("multipart_body_has_no_fields",
                    post("/setmemo",
                         "--b\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nC:\\Memos\r\n"
                         "--b\r\nContent-Disposition: form-data; name=\"cnpj\"\r\n\r\n1\r\n"
                         "--b\r\nContent-Disposition: form-data; name=\"memo\"\r\n\r\nxyz\r\n--b--\r\n")
                        .with("CONTENT_TYPE", "multipart/form-data; boundary=b")),
    // ------------------------------------------------ a chunked body without a length
    // A server that removes the chunking (Apache httpd's CGI modules) passes
    // the body on standard input with no length: all of it is the body.
    {.name = "chunked_without_length_reads_to_the_end",
     .request = chunked("chunked"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "chunked_named_in_a_list_of_codings_in_any_case",
     .request = chunked("gzip ,\tChunked "),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "chunked_with_a_length_that_is_no_number_reads_to_the_end",
     .request = chunked("chunked").with("CONTENT_LENGTH", "abc"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "chunked_with_a_length_the_length_counts",
     .request = chunked("chunked").with("CONTENT_LENGTH", std::to_string(kBody.size() - 2)),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("x\r\n")},
    {.name = "chunked_with_http_content_length_the_length_counts",
     .request = chunked("chunked").with("HTTP_CONTENT_LENGTH", std::to_string(kBody.size() - 1)),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("xy\r\n")},
    no_body_request("chunked_with_length_zero_has_no_body", chunked("chunked").with("CONTENT_LENGTH", "0")),
    no_body_request("transfer_coding_other_than_chunked_has_no_body", chunked("gzip")),
    no_body_request("transfer_coding_chunked_only_as_part_of_a_word", chunked("xchunked, chunkedy")),
    no_body_request("chunked_with_standard_input_closed", chunked("chunked").closing_stdin()),
    {.name = "chunked_getmemo_reads_its_fields",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").without("CONTENT_LENGTH").with("HTTP_TRANSFER_ENCODING",
                                                                                       "chunked"),
     .before = kStored,
     .want = ok("xyz\r\n")},
    {.name = "http_content_length_alone",
     .request = kSet.without("CONTENT_LENGTH").with("HTTP_CONTENT_LENGTH", kLength),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},

    // ------------------------------------------------ method
    {.name = "head_answered_with_body",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").with("REQUEST_METHOD", "HEAD"),
     .before = kStored,
     .want = ok("xyz\r\n")},
    {.name = "get_with_body_reads_body",
     .request = kSet.with("REQUEST_METHOD", "GET"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "unknown_method",
     .request = kSet.with("REQUEST_METHOD", "BREW"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "method_absent",
     .request = kSet.without("REQUEST_METHOD"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},

    // ------------------------------------------------ path info
    no_action("path_info_absent", kSet.without("PATH_INFO")),
    no_action("path_info_empty", kSet.with("PATH_INFO", "")),
    no_action("path_info_unknown", kSet.with("PATH_INFO", "/foo")),
    no_action("path_info_root", kSet.with("PATH_INFO", "/")),
    no_action("path_info_trailing_slash", kSet.with("PATH_INFO", "/setmemo/")),
    no_action("path_info_below_action", kSet.with("PATH_INFO", "/setmemo/x")),
    {.name = "path_info_getmemo_trailing_slash",
     .request = post("/getmemo/", "path=C:\\Memos&cnpj=1"),
     .before = kStored,
     .want = nothing()},
    no_action("path_info_without_slash", kSet.with("PATH_INFO", "setmemo")),
    no_action("path_info_double_slash", kSet.with("PATH_INFO", "//setmemo")),
    no_action("path_info_leading_blank", kSet.with("PATH_INFO", " /setmemo")),
    no_action("path_info_trailing_blank", kSet.with("PATH_INFO", "/setmemo ")),
    no_action("path_info_not_decoded", kSet.with("PATH_INFO", "/set%6Demo")),
    no_action("path_info_prefix_of_action", kSet.with("PATH_INFO", "/set")),
    no_action("path_info_script_name_not_removed", kSet.with("PATH_INFO", "/cgi-bin/ZorvanWebServerMemo/setmemo")),
    no_action("path_info_http_name_not_tried_when_set", kSet.with("PATH_INFO", "/foo").with("HTTP_PATH_INFO", "/setmemo")),
    {.name = "path_info_capitals_select_action",
     .request = kSet.with("PATH_INFO", "/SetMemo"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "path_info_getmemo_in_capitals",
     .request = post("/GETMEMO", "path=C:\\Memos&cnpj=1"),
     .before = kStored,
     .want = ok("xyz\r\n")},
    // A client header "Path-Info:" reaches the environment as HTTP_PATH_INFO;
    // it never chooses the action past the server's access rules.
    no_action("header_path_info_chooses_no_action", kSet.without("PATH_INFO").with("HTTP_PATH_INFO", "/setmemo")),
    no_action("header_path_info_beside_empty_path_info",
              kSet.with("PATH_INFO", "").with("HTTP_PATH_INFO", "/setmemo")),
    {.name = "header_path_info_reads_no_memo",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").without("PATH_INFO").with("HTTP_PATH_INFO", "/getmemo"),
     .before = kStored,
     .want = nothing()},

    // ------------------------------------------------ protocol
    {.name = "protocol_absent_writes_only_content",
     .request = kSet.without("SERVER_PROTOCOL"),
     .before = kNoMemo,
     .want = raw(kSaved),
     .after = kStored},
    {.name = "protocol_empty_writes_only_content",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").with("SERVER_PROTOCOL", ""),
     .before = kStored,
     .want = raw("xyz\r\n")},
    {.name = "protocol_absent_empty_content_writes_nothing",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").without("SERVER_PROTOCOL"),
     .before = memo_is(""),
     .want = nothing()},
    {.name = "protocol_absent_memo_only",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=7890").without("SERVER_PROTOCOL").without("REQUEST_METHOD"),
     .before = {file("C:\\Memos\\7890.rtf", "memo\r\n")},
     .want = raw("memo\r\n")},
    {.name = "protocol_absent_failure_message_only",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").without("SERVER_PROTOCOL"),
     .before = kNoMemo,
     .want = raw(open_failure(kMemoFile, ENOENT))},
    {.name = "header_server_protocol_is_no_protocol",
     .request = kSet.without("SERVER_PROTOCOL").with("HTTP_SERVER_PROTOCOL", "HTTP/1.0"),
     .before = kNoMemo,
     .want = raw(kSaved),
     .after = kStored},
    {.name = "protocol_any_text",
     .request = kSet.with("SERVER_PROTOCOL", "INCLUDED"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},

    // ------------------------------------------------ fields
    {.name = "fields_duplicate_first_wins",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=first&cnpj=2&memo=second&path=C:\\Other"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("first\r\n")},
    {.name = "fields_names_in_capitals",
     .request = post("/setmemo", "PATH=C:\\Memos&Cnpj=1&MeMo=caps"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("caps\r\n")},
    {.name = "fields_and_action_in_capitals",
     .request = post("/GetMemo", "PATH=C:\\Memos&CNPJ=1"),
     .before = kStored,
     .want = ok("xyz\r\n")},
    {.name = "fields_in_query_ignored_by_setmemo",
     .request = get("/setmemo", "path=C:\\Memos&cnpj=1&memo=x"),
     .before = kNoMemo,
     .want = ok(kNoDirectory)},
    {.name = "fields_in_query_ignored_by_getmemo_without_body",
     .request = get("/getmemo", "path=C:\\Memos&cnpj=7890").without("REQUEST_METHOD"),
     .before = {file("C:\\Memos\\7890.rtf", "memo\r\n")},
     .want = ok(kNoDirectory)},
    {.name = "fields_in_query_ignored_beside_body",
     .request = post("/setmemo", "cnpj=1&memo=x").with("QUERY_STRING", "path=C:\\Memos"),
     .before = kNoMemo,
     .want = ok(kNoDirectory)},
    {.name = "fields_in_query_ignored_by_getmemo",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1").with("QUERY_STRING", "cnpj=2&path=C:\\Other"),
     .before = kStored,
     .want = ok("xyz\r\n")},
    {.name = "fields_empty_items_and_trailing_ampersand",
     .request = post("/setmemo", "&&path=C:\\Memos&&cnpj=1&memo=xyz&"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "fields_item_without_equals_is_no_field",
     .request = post("/setmemo", "path&path=C:\\Memos&cnpj=1&memo=xyz"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "fields_leading_blank_is_part_of_name",
     .request = post("/setmemo", " path=C:\\Other&path=C:\\Memos&cnpj=1&memo=xyz"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "fields_semicolon_is_no_separator",
     .request = post("/setmemo", "path=C:\\Memos;cnpj=2&cnpj=1&memo=x"),
     .before = kNoMemo,
     .want = ok(create_failure("C:\\Memos;cnpj=2\\1.rtf", ENOENT)),
     .trees = {"C:\\Memos;cnpj=2"}},
    {.name = "fields_decoded_equals_parts_name_and_value",
     .request = post("/setmemo", "path%3DC:\\Memos&cnpj%3D1&memo=xyz"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "fields_name_with_decoded_nul_never_found",
     .request = post("/setmemo", "pa%00th=C:\\Other&path=C:\\Memos&cnpj=1&memo=xyz"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "fields_separated_by_crlf",
     .request = post("/setmemo", "path=C:\\Memos\r\ncnpj=1\r\nmemo=xyz\r\n"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = kStored},
    {.name = "fields_lone_cr_and_lf_separate",
     .request = post("/setmemo", "\r\npath=C:\\Memos\rcnpj=1\nmemo=x\ny\rz"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("x\r\n")},
    {.name = "fields_nul_ends_body",
     .request = post("/setmemo", "path=C:\\Memos&memo=ab\0cd&cnpj=1"s),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\.rtf", "ab\r\n")}},
    {.name = "fields_nul_at_start_of_body",
     .request = post("/setmemo", "\0path=C:\\Memos&cnpj=1&memo=x"s),
     .before = kNoMemo,
     .want = ok(kNoDirectory)},

    // ------------------------------------------------ double quotes
    {.name = "quote_later_in_item_keeps_ampersand_and_quotes",
     .request = post("/setmemo", "path=C:\\Memos&memo=\"x&y\"&cnpj=1"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("\"x&y\"\r\n")},
    {.name = "quote_later_in_item_skips_byte_after_closing_quote",
     .request = post("/setmemo", "path=C:\\Memos&memo=\"x\"Xcnpj=2&cnpj=1"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\2.rtf", "\"x\"\r\n")}},
    {.name = "quote_opening_item_is_dropped",
     .request = post("/setmemo", "\"path=C:\\Memos\"&cnpj=1&\"memo=a&b\r\nc\""),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("a&b\r\nc\r\n")},
    {.name = "quote_unmatched_takes_rest_of_body",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=\"abc&cnpj=2\r\nx=1"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("\"abc&cnpj=2\r\nx=1\r\n")},
    {.name = "single_quote_is_ordinary",
     .request = post("/setmemo", "path=C:\\Memos&memo='x&cnpj=1&y'"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("'x\r\n")},

    // ------------------------------------------------ decoding
    {.name = "decoding_bad_escape_position_within_item",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=ab%2G"),
     .before = memo_is("old\r\n"),
     .want = ok("Invalid URL encoded character (%2G) at position 8")},
    {.name = "decoding_position_ignores_dropped_quote",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&\"memo=%zz\""),
     .before = memo_is("old\r\n"),
     .want = ok("Invalid URL encoded character (%zz) at position 6")},
    {.name = "decoding_percent_at_end",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=%"),
     .before = memo_is("old\r\n"),
     .want = ok("Error decoding URL style (%XX) encoded string at position 6")},
    {.name = "decoding_percent_and_one_byte_at_end",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=%4"),
     .before = memo_is("old\r\n"),
     .want = ok("Error decoding URL style (%XX) encoded string at position 6")},
    {.name = "decoding_short_escape_ends_at_item_not_body",
     .request = post("/setmemo", "path=C:\\Memos&memo=%4&cnpj=1"),
     .before = memo_is("old\r\n"),
     .want = ok("Error decoding URL style (%XX) encoded string at position 6")},
    {.name = "decoding_failure_comes_before_the_missing_path",
     .request = post("/setmemo", "cnpj=7890&memo=%zz").without("REQUEST_METHOD"),
     .before = {file("C:\\Memos\\7890.rtf", "old\r\n")},
     .want = ok("Invalid URL encoded character (%zz) at position 6")},
    {.name = "decoding_first_failing_item_raises",
     .request = post("/setmemo", "path=C:\\Memos&a=%zz&cnpj=1&memo=%"),
     .before = memo_is("old\r\n"),
     .want = ok("Invalid URL encoded character (%zz) at position 3")},
    {.name = "decoding_double_percent",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=100%%25%%"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("100%25%\r\n")},

    // ------------------------------------------------ bytes pass through unchanged
    {.name = "body_with_crlf_and_ctrl_z_read_whole",
     .request = post("/setmemo", "path=C:\\Memos\r\nmemo=a\x1A" "b\x1A\r\ncnpj=1\r\n"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("a\x1A" "b\x1A\r\n")},
    {.name = "answer_with_crlf_and_ctrl_z_written_unchanged",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1"),
     .before = memo_is("a\r\n\x1A\r\nb\x1A\nc"),
     .want = ok("a\r\n\x1A\r\nb\x1A\r\nc\r\n")},
    {.name = "high_bytes_pass_through",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=\xE7\xE3\x80\xFF%C3%A7"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("\xE7\xE3\x80\xFF\xC3\xA7\r\n")},

    // ------------------------------------------------ start-up
    {.name = "stdout_closed_exits_1",
     .request = kSet.closing_stdout(),
     .before = kNoMemo,
     .want = startup_failure()},
};

// Runs every row of kRequestRows as one case of the BlackBox fixture, named by row_name from the
// row. GoogleTest requires those names to be non-empty, unique and made only of letters, digits
// and underscores. The prefix Request keeps these cases apart from the MemoDirs and Person runs of
// the same fixture.
INSTANTIATE_TEST_SUITE_P(Request, BlackBox, ::testing::ValuesIn(kRequestRows), row_name);

}  // namespace
}  // namespace blackbox
