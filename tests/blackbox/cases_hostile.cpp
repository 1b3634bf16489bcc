// Black-box rows for requests an attacker would send: path traversal in
// every balance-sheet field in every spelling, NUL bytes in names, huge and
// lying lengths, huge and countless fields, unmatched quotes, a lone "%".
// Each row plants the files an attack would reach and wants them untouched
// (a row's files after are its files before unless it says otherwise).

#include <cerrno>
#include <string>
#include <vector>

#include "runner.h"

namespace blackbox {
namespace {

using namespace std::string_literals;

const std::string kRoot = "C:\\Zorvan\\Zorvan.Net\\Balancetes\\";

// What a traversal or a pattern could reach from the balance-sheet root,
// and one sheet inside it that a pattern would match.
const Files kBait = {
    file("C:\\Secret\\s.xml", "secret\r\n"),
    file("C:\\Zorvan\\Zorvan.Net\\Secret\\s.xml", "secret\r\n"),
    file(kRoot + "s.txt", "not a balance sheet\r\n"),
    file(kRoot + "a.xml", "<matched by a pattern/>\r\n"),
    file("C:\\Memos\\1.rtf", "memo\r\n"),
};

// One spelling of an attack on a balance-sheet field: the value as sent in
// the query and as it stands, decoded, in the name.
struct Attack {
  const char* name;
  std::string sent;
  std::string decoded;
};

const Attack kAttacks[] = {
    {"dot_dot_percent_encoded", "%2E%2E%5C%2E%2E%5C%2E%2E%5CSecret%5Cs", "..\\..\\..\\Secret\\s"},
    {"dot_dot_forward_slashes", "../../../Secret/s", "../../../Secret/s"},
    {"dot_dot_percent_encoded_forward_slashes", "%2e%2e%2f%2e%2e%2f%2e%2e%2fSecret%2fs", "../../../Secret/s"},
    {"dot_dot_mixed_slashes", "..\\../..//Secret\\s", "..\\../..//Secret\\s"},
    {"dot_dot_plus_and_blank", "..%5C..%5C..%5CSecret%5Cs+", "..\\..\\..\\Secret\\s "},
    {"three_dots", "...\\...\\...\\Secret\\s", "...\\...\\...\\Secret\\s"},
    {"drive_letter", "C:\\Secret\\s", "C:\\Secret\\s"},
    {"drive_letter_percent_encoded", "C%3A%2FSecret%2Fs", "C:/Secret/s"},
    {"unc_share", "\\\\localhost\\C$\\Secret\\s", "\\\\localhost\\C$\\Secret\\s"},
    {"unc_share_forward_slashes", "//localhost/C$/Secret/s", "//localhost/C$/Secret/s"},
    {"nul_after_traversal", "..\\..\\..\\Secret\\s.xml%00", "..\\..\\..\\Secret\\s.xml\0"s},
    {"nul_cutting_to_another_file", "s.txt%00", "s.txt\0"s},
    {"star", "*", "*"},
    {"question_mark", "%3F", "?"},
    {"star_after_traversal", "..\\..\\..\\Secret\\*", "..\\..\\..\\Secret\\*"},
};

// Every spelling in each of the five packed fields, the others left out
// (the year's own rows stand in cases_balancete.cpp). The name is then the
// root, an empty year and its backslash, the value and ".xml"; nothing is
// read and the not-found message names it as built.
std::vector<Row> traversal_rows() {
  std::vector<Row> rows;
  for (const char* field : {"loja", "mes", "dia", "tagnome", "tagnumero"}) {
    for (const Attack& a : kAttacks) {
      rows.push_back({.name = std::string(a.name) + "_in_" + field,
                      .request = get("/balancete", std::string(field) + "=" + a.sent),
                      .before = kBait,
                      .want = ok(not_found(kRoot + "\\" + a.decoded + ".xml"))});
    }
  }
  return rows;
}

const std::string kFiftyMegabytes(50u << 20, 'N');

std::string ten_thousand(const std::string& item) {
  std::string out;
  for (int i = 0; i < 10000; ++i) out += item + std::to_string(i) + "&";
  return out;
}

const std::string kSheetQuery = "ano=2024&loja=001&mes=03&dia=15&tagnome=BAL&tagnumero=7";
const std::string kSheet = kRoot + "2024\\0010315BAL7.xml";

std::vector<Row> other_rows() {
  const Files memo_and_secret = {file("C:\\Memos\\1.rtf", "old\r\n"), file("C:\\Secret\\1.rtf", "secret\r\n")};
  const Files stored = {file("C:\\Memos\\1.rtf", "x\r\n"), file("C:\\Secret\\1.rtf", "secret\r\n")};
  const Request set = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=x");
  return {
      // ------------------------------------------------ NUL in path and cnpj
      {.name = "nul_then_dot_dot_in_path",
       .request = post("/setmemo", "path=C:\\Memos%00\\..\\..\\Secret&cnpj=1&memo=x"),
       .before = memo_and_secret,
       .want = ok(create_failure("C:\\Secret\\1.rtf", EINVAL))},
      {.name = "nul_then_dot_dot_in_path_getmemo",
       .request = post("/getmemo", "path=C:\\Memos%00\\..\\..\\Secret&cnpj=1"),
       .before = memo_and_secret,
       .want = ok(open_failure("C:\\Secret\\1.rtf", EINVAL))},
      {.name = "nul_and_traversal_in_cnpj_keep_only_digits",
       .request = post("/setmemo", "path=C:\\Memos&cnpj=1%00%5C..%5C..%5CSecret%5C&memo=x"),
       .before = memo_and_secret,
       .want = ok(kSaved),
       .after = stored},
      {.name = "traversal_in_cnpj_keeps_only_digits",
       .request = post("/getmemo", "path=C:\\Memos&cnpj=..\\..\\Secret\\1"),
       .before = memo_and_secret,
       .want = ok("old\r\n")},

      // ------------------------------------------------ lying lengths
      {.name = "largest_hex_content_length_short_body",
       .request = post("/getmemo", "path=C:\\Memos&cnpj=1").with("CONTENT_LENGTH", "$7FFFFFFF"),
       .before = memo_and_secret,
       .want = ok("old\r\n")},
      {.name = "largest_content_length_stdin_closed",
       .request = set.with("CONTENT_LENGTH", "2147483647").closing_stdin(),
       .before = memo_and_secret,
       .want = ok(kReadError)},

      // ------------------------------------------------ a 50 MB field name
      {.name = "fifty_megabyte_field_name_before_the_fields",
       .request = post("/setmemo", kFiftyMegabytes + "=1&path=C:\\Memos&cnpj=1&memo=x"),
       .before = memo_and_secret,
       .want = ok(kSaved),
       .after = stored},
      {.name = "fifty_megabyte_field_name_getmemo",
       .request = post("/getmemo", kFiftyMegabytes + "&path=C:\\Memos&cnpj=1"),
       .before = memo_and_secret,
       .want = ok("old\r\n")},
      {.name = "fifty_megabyte_field_name_undecodable_at_its_end",
       .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=x&" + kFiftyMegabytes + "%zz=1"),
       .before = memo_and_secret,
       .want = ok("Invalid URL encoded character (%zz) at position " + std::to_string((50u << 20) + 1))},

      // ------------------------------------------------ ten thousand fields
      {.name = "ten_thousand_fields_before_the_fields",
       .request = post("/setmemo", ten_thousand("f") + "path=C:\\Memos&cnpj=1&memo=x"),
       .before = memo_and_secret,
       .want = ok(kSaved),
       .after = stored},
      {.name = "ten_thousand_paths_first_wins",
       .request = post("/setmemo", "path=C:\\Memos&" + ten_thousand("path=C:\\Secret\\") + "cnpj=1&memo=x"),
       .before = memo_and_secret,
       .want = ok(kSaved),
       .after = stored},
      {.name = "ten_thousand_empty_items",
       .request = post("/setmemo", std::string(10000, '&') + "path=C:\\Memos&cnpj=1&memo=x"),
       .before = memo_and_secret,
       .want = ok(kSaved),
       .after = stored},
      {.name = "ten_thousand_query_fields_before_the_sheet",
       .request = get("/balancete", ten_thousand("x") + kSheetQuery),
       .before = {file(kSheet, "<b/>\r\n")},
       .want = ok("<b/>\r\n")},

      // ------------------------------------------------ unmatched quotes
      {.name = "unmatched_quote_opening_the_body",
       .request = post("/setmemo", "\"path=C:\\Memos&cnpj=1&memo=x"),
       .before = memo_and_secret,
       .want = ok(create_failure("C:\\Memos&cnpj=1&memo=x\\.rtf", ENOENT))},
      {.name = "unmatched_quote_hiding_traversal_in_the_year",
       .request = get("/balancete", "ano=\"2024&loja=..\\..\\..\\Secret\\s"),
       .before = kBait,
       .want = ok(not_found(kRoot + "\"2024&loja=..\\..\\..\\Secret\\s\\.xml"))},
      {.name = "ten_thousand_quotes",
       .request = post("/setmemo", std::string(10001, '"') + "&path=C:\\Memos&cnpj=1&memo=x"),
       .before = memo_and_secret,
       .want = ok(kNoDirectory)},

      // ------------------------------------------------ a body of only "%"
      {.name = "body_only_percent_setmemo",
       .request = post("/setmemo", "%"),
       .before = memo_and_secret,
       .want = ok("Error decoding URL style (%XX) encoded string at position 1")},
      {.name = "body_only_percent_getmemo",
       .request = post("/getmemo", "%"),
       .before = memo_and_secret,
       .want = ok("Error decoding URL style (%XX) encoded string at position 1")},
      {.name = "query_only_percent_balancete",
       .request = get("/balancete", "%"),
       .before = kBait,
       .want = error_500("Error decoding URL style (%XX) encoded string at position 1")},
  };
}

std::vector<Row> hostile_rows() {
  std::vector<Row> rows = traversal_rows();
  for (Row& row : other_rows()) rows.push_back(std::move(row));
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Hostile, BlackBox, ::testing::ValuesIn(hostile_rows()), row_name);

}  // namespace
}  // namespace blackbox
