// Black-box rows for the memo store: /setmemo writes <path>\<cnpj digits>.rtf
// with CR LF line breaks, /getmemo returns it; every failure is answered
// with its message as a 200 response, and no failure loses a stored memo.

#include <cerrno>
#include <ctime>
#include <string>

#include "runner.h"

namespace blackbox {
namespace {

using namespace std::string_literals;

const std::string kMemoFile = "C:\\Memos\\1.rtf";
const Files kNoMemo = {dir("C:\\Memos")};
const Files kOldMemo = {file(kMemoFile, "old\r\nmemo\r\n")};

Files memo_is(const std::string& bytes) { return {file(kMemoFile, bytes)}; }

// A link planted where the memo belongs, to a file the caller must neither
// read nor replace.
const Files kPlantedLink = {link(kMemoFile, "../Secret/shadow"), file("C:\\Secret\\shadow", "root:x:0:0\n")};
// A memo that is a second name of a file outside the memo directory.
const Files kHardLinked = {file("C:\\Secret\\shadow", "root:x:0:0\n"), hard_link(kMemoFile, "C:\\Secret\\shadow")};
const char* const kLinksUnderWine = "Wine shows a symbolic link as the file it names";
// A last-write time two hours before the table was built.
const long long kTwoHoursAgo = static_cast<long long>(std::time(nullptr)) - 2 * 3600;
// Long memo names: 64 digits that begin two memos' names, and the name of
// a new file left by a save of a memo whose name is too long to be written
// out in it, by the SHA-256 of that name (one of 190 digits and ".rtf").
const std::string kLong64(64, '5');
std::string long_name_temp(const std::string& sha256) {
  return "C:\\Memos\\." + std::string(100, '1') + "~" + sha256 + ".0123456789abcdef.tmp";
}

const std::string kEveryBreak = "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=Linha%201%0AA%E7%E3o%0D%0Afim%0Dsem%20quebra";
const std::string kEveryBreakStored = "Linha 1\r\nA\xE7\xE3o\r\nfim\r\nsem quebra\r\n";

// A setmemo of `memo` (as sent, URL-encoded) for C:\Memos\1.rtf.
Request set_memo(const std::string& memo) { return post("/setmemo", "path=C:\\Memos&cnpj=1&memo=" + memo); }
const Request kGetMemo = post("/getmemo", "path=C:\\Memos&cnpj=1");

// Memos larger than any piece the program reads or writes in, with line
// breaks of every kind at varying offsets and, at each power of two from
// 64 KiB to 2 MiB, a break split across the boundary: CR | LF, a lone CR
// ending a piece, LF opening one. `expected` is built beside the file.
struct Big {
  std::string file, expected;
  unsigned seed = 12345;
  bool after_lone_cr = false;

  void add(const std::string& in, const std::string& out) {
    file += in;
    expected += out;
    after_lone_cr = false;
  }
  // Lines of 0 to 40 bytes ended by LF, CR LF or CR (`crlf_only`: CR LF),
  // then a line of x's up to exactly `size` bytes, still open.
  void lines_until(std::size_t size, bool crlf_only) {
    static const char* const breaks[] = {"\r\n", "\n", "\r"};
    while (file.size() + 64 < size) {
      seed = seed * 1103515245u + 12345u;
      unsigned r = seed >> 8;
      std::string line(r % 41, static_cast<char>('a' + r % 26));
      if (line.empty() && after_lone_cr) line = "z";  // else the CR and this LF were one break
      const char* brk = crlf_only ? breaks[0] : breaks[(r >> 8) % 3];
      add(line + brk, line + "\r\n");
      after_lone_cr = brk[0] == '\r' && brk[1] == '\0';
    }
    add(std::string(size - file.size(), 'x'), std::string(size - file.size(), 'x'));
  }

  static Big make(bool crlf_only) {
    Big b;
    int kind = 0;
    for (std::size_t boundary = 1u << 16; boundary <= (2u << 20); boundary *= 2, ++kind) {
      if (crlf_only || kind % 3 == 0) {
        b.lines_until(boundary - 1, crlf_only);
        b.add("\r\n", "\r\n");
      } else if (kind % 3 == 1) {
        b.lines_until(boundary - 1, crlf_only);
        b.add("\ry", "\r\ny");
      } else {
        b.lines_until(boundary, crlf_only);
        b.add("\n", "\r\n");
      }
    }
    b.lines_until((3u << 20) + 12345, crlf_only);
    b.add("last", "last\r\n");  // no final break
    return b;
  }
};

// A memo sent URL-encoded, every line break as %0A.
Big big_sent_memo() {
  Big b;
  for (int n = 0; n < 60000; ++n) b.add("memo line " + std::to_string(n) + "%0A", "memo line " + std::to_string(n) + "\r\n");
  return b;
}

// A memo of 10 MB in lines of 99 letters and digits: as a caller sends it
// (each break %0A), as a file with LF breaks, and as it is stored (CR LF).
struct TenMegabytes {
  std::string sent, lf, crlf;
};
TenMegabytes ten_megabytes() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  TenMegabytes m;
  unsigned seed = 4242;
  while (m.crlf.size() < (10u << 20)) {
    std::string line(99, ' ');
    for (char& c : line) {
      seed = seed * 1103515245u + 12345u;
      c = kAlphabet[(seed >> 8) % 62];
    }
    m.sent += line + "%0A";
    m.lf += line + "\n";
    m.crlf += line + "\r\n";
  }
  return m;
}

const Big kBigCrlf = Big::make(true);
const Big kBigMixed = Big::make(false);
const Big kBigSent = big_sent_memo();
const TenMegabytes kTen = ten_megabytes();

// A memo as setmemo stores it (CR LF breaks, the last line closed, no NUL)
// of exactly `size` bytes: such a file is its own text, and one larger than
// the output's buffer goes out as the file, moved by the kernel. Sizes pin
// the FastCGI records it goes out in: 65528 bytes each, the last one padded
// when its size is not a multiple of eight.
std::string stored_memo(std::size_t size) {
  std::string text;
  for (unsigned n = 0; text.size() + 80 < size; ++n) text += "stored line " + std::to_string(n) + std::string(n % 50, '.') + "\r\n";
  text += std::string(size - text.size() - 2, 'z') + "\r\n";
  return text;
}
const std::string kStored = stored_memo((3u << 20) + 7);  // 49 records, the last one padded
const std::string kStoredRecords = stored_memo(2 * 65528);  // two whole records, no padding
const std::string kStoredBuffer = stored_memo(65536);       // the output's buffer and one byte more with the header
// kStored with one CR LF in its middle made a lone LF or a lone CR.
std::string with_middle_break(const char* brk) {
  std::string text = kStored;
  std::size_t at = text.find("\r\n", text.size() / 2);
  return text.replace(at, 2, brk);
}

const Row kMemoRows[] = {
    // ------------------------------------------------ the worked example
    {.name = "setmemo_worked_example",
     .request = post("/setmemo", "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=Pago"),
     .before = kNoMemo,
     .want = raw(answers::header(answers::kOk, 30) + kSaved),
     .after = Files{file("C:\\Memos\\7890.rtf", "Pago\r\n")}},
    {.name = "getmemo_worked_example",
     .request = post("/getmemo", "path=C%3A%5CMemos&cnpj=7.8%2F9-0"),
     .before = {file("C:\\Memos\\7890.rtf", "Pago\r\n")},
     .want = raw(answers::header(answers::kOk, 6) + "Pago\r\n")},
    {.name = "setmemo_replaces_stored_memo",
     .request = set_memo("new"),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is("new\r\n")},
    {.name = "setmemo_full_cnpj_gives_fourteen_digits",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=12.345.678%2F0001-95&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\12345678000195.rtf", "x\r\n")}},

    // ------------------------------------------------ the memo directory
    {.name = "setmemo_path_with_trailing_backslash",
     .request = post("/setmemo", "path=C:\\Memos\\&cnpj=1&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("x\r\n")},
    {.name = "setmemo_forward_slash_path",
     .request = post("/setmemo", "path=C:/Memos&cnpj=1&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("x\r\n")},
    {.name = "getmemo_forward_slash_path_message_names_full_name",
     .request = post("/getmemo", "path=C:/Memos/&cnpj=1"),
     .before = kNoMemo,
     .want = ok(open_failure("C:\\Memos\\1.rtf", ENOENT))},
    {.name = "getmemo_forward_slash_path_without_trailing_slash",
     .request = post("/getmemo", "path=C:/Memos&cnpj=1").without("REQUEST_METHOD"),
     .before = kNoMemo,
     .want = ok(open_failure("C:\\Memos\\1.rtf", ENOENT))},
    {.name = "getmemo_path_with_trailing_backslash_action_in_capitals_lf_breaks",
     .request = post("/GETMEMO", "path=C:\\Memos\\&cnpj=7890").without("REQUEST_METHOD"),
     .before = {file("C:\\Memos\\7890.rtf", "a\nb")},
     .want = ok("a\r\nb\r\n")},
    {.name = "setmemo_path_folded_like_windows",
     .request = post("/setmemo", "path=c:/Memos.//x/..&cnpj=1&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("x\r\n")},
    {.name = "getmemo_folded_path_message",
     .request = post("/getmemo", "path=C:/Memos.//x/..&cnpj=2"),
     .before = kNoMemo,
     .want = ok(open_failure("C:\\Memos\\2.rtf", ENOENT))},
    {.name = "setmemo_other_case_directory_posix",
     .request = post("/setmemo", "path=C:\\MEMOS&cnpj=1&memo=x"),
     .before = kNoMemo,
     .want = ok(create_failure("C:\\MEMOS\\1.rtf", ENOENT)),
     .host = Host::posix,
     .why = "names are case-sensitive on POSIX, C:\\MEMOS is not C:\\Memos"},
    {.name = "setmemo_other_case_directory_windows",
     .request = post("/setmemo", "path=C:\\MEMOS&cnpj=1&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("x\r\n"),
     .host = Host::windows,
     .why = "names are case-insensitive on Windows, C:\\MEMOS is C:\\Memos"},
    {.name = "setmemo_relative_host_path",
     .request = post("/setmemo", "path=memos&cnpj=1&memo=x"),
     .before = {dir("./memos")},
     .want = ok(kSaved),
     .after = Files{file("./memos/1.rtf", "x\r\n")}},
    {.name = "getmemo_relative_host_path_message",
     .request = post("/getmemo", "path=memos&cnpj=2"),
     .before = {dir("./memos")},
     .want = ok(open_failure(cwd() + "/memos/2.rtf", ENOENT)),
     .host = Host::posix,
     .why = "the message names the current directory in the host's own form"},
    {.name = "setmemo_absolute_host_path",
     .request = post("/setmemo", "path={cwd}/memos&cnpj=1&memo=x"),
     .before = {dir("./memos")},
     .want = ok(kSaved),
     .after = Files{file("./memos/1.rtf", "x\r\n")},
     .host = Host::posix,
     .why = "a name without a drive letter is a host name only on POSIX"},
    {.name = "getmemo_absolute_host_path_message",
     .request = post("/getmemo", "path={cwd}//memos/./&cnpj=2"),
     .before = {dir("./memos")},
     .want = ok(open_failure(cwd() + "/memos/2.rtf", ENOENT)),
     .host = Host::posix,
     .why = "a name without a drive letter is a host name only on POSIX"},

    // ------------------------------------------------ the memo key
    {.name = "setmemo_cnpj_without_digits",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=a.b/c-&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\.rtf", "x\r\n")}},
    {.name = "setmemo_cnpj_missing",
     .request = post("/setmemo", "path=C:\\Memos&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\.rtf", "x\r\n")}},
    {.name = "getmemo_cnpj_without_digits",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=./-"),
     .before = {file("C:\\Memos\\.rtf", "dot\r\n")},
     .want = ok("dot\r\n")},
    {.name = "setmemo_cnpj_with_decoded_nul_keeps_digits_after_it",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1%002&memo=x"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\12.rtf", "x\r\n")}},

    // ------------------------------------------------ the memo text
    {.name = "setmemo_lf_breaks_stored_as_crlf",
     .request = set_memo("a%0Ab%0A"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("a\r\nb\r\n")},
    {.name = "setmemo_crlf_breaks",
     .request = set_memo("a%0D%0Ab"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("a\r\nb\r\n")},
    {.name = "setmemo_lone_cr_breaks",
     .request = set_memo("a%0Db%0D"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("a\r\nb\r\n")},
    {.name = "setmemo_lf_cr_is_two_breaks",
     .request = set_memo("a%0A%0Db"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("a\r\n\r\nb\r\n")},
    {.name = "setmemo_blank_lines_kept",
     .request = set_memo("%0D%0A%0D%0A"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("\r\n\r\n")},
    {.name = "setmemo_no_final_break_gets_one",
     .request = set_memo("abc"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("abc\r\n")},
    {.name = "setmemo_nul_ends_memo",
     .request = set_memo("ab%00cd%0Aef"),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is("ab\r\n")},
    {.name = "setmemo_lone_crs_around_crlf_and_nul_in_memo",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=7890&memo=a%0Db%0D%0A%0Dc%00d").without("REQUEST_METHOD"),
     .before = {file("C:\\Memos\\7890.rtf", "old\r\n")},
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\7890.rtf", "a\r\nb\r\n\r\nc\r\n")}},
    {.name = "setmemo_memo_beginning_with_nul_is_empty",
     .request = set_memo("%00cd"),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is("")},
    {.name = "setmemo_empty_memo_empties_file",
     .request = set_memo(""),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is("")},
    {.name = "setmemo_missing_memo_empties_file",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1"),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is("")},
    {.name = "setmemo_bytes_stored_unconverted",
     .request = set_memo("++a+b%2B%E7%FF%25%%" "%%"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("  a b+\xE7\xFF%%%\r\n")},
    {.name = "setmemo_encoded_ampersand_stays_in_memo",
     .request = set_memo("a%26cnpj=2"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = memo_is("a&cnpj=2\r\n")},
    {.name = "getmemo_breaks_turned_into_crlf",
     .request = kGetMemo,
     .before = memo_is("a\nb\rc\r\nd\n\re"),
     .want = ok("a\r\nb\r\nc\r\nd\r\n\r\ne\r\n")},
    {.name = "getmemo_stops_at_nul",
     .request = kGetMemo,
     .before = memo_is("ab\r\n\0cd\r\n"s),
     .want = ok("ab\r\n")},
    {.name = "getmemo_empty_file_has_no_content_length",
     .request = kGetMemo,
     .before = memo_is(""),
     .want = raw(answers::header(answers::kOk, 0))},
    {.name = "getmemo_file_beginning_with_nul_is_empty",
     .request = kGetMemo,
     .before = memo_is("\0abc\r\n"s),
     .want = ok("")},
    {.name = "getmemo_large_memo_across_read_pieces",
     .request = kGetMemo,
     .before = memo_is(kBigCrlf.file),
     .want = ok(kBigCrlf.expected)},
    {.name = "getmemo_large_memo_breaks_split_across_pieces",
     .request = kGetMemo,
     .before = memo_is(kBigMixed.file),
     .want = ok(kBigMixed.expected)},

    // ------------------------------------------------ files sent as they are, and those that just miss
    {.name = "getmemo_stored_memo_sent_as_it_is",
     .request = kGetMemo,
     .before = memo_is(kStored),
     .want = ok(kStored)},
    {.name = "getmemo_stored_memo_of_whole_records",
     .request = kGetMemo,
     .before = memo_is(kStoredRecords),
     .want = ok(kStoredRecords)},
    {.name = "getmemo_stored_memo_just_past_the_output_buffer",
     .request = kGetMemo,
     .before = memo_is(kStoredBuffer),
     .want = ok(kStoredBuffer)},
    {.name = "getmemo_large_memo_with_lone_cr_at_the_end",
     .request = kGetMemo,
     .before = memo_is(kStored + "z\r"),
     .want = ok(kStored + "z\r\n")},
    {.name = "getmemo_large_memo_without_final_break",
     .request = kGetMemo,
     .before = memo_is(kStored + "z"),
     .want = ok(kStored + "z\r\n")},
    {.name = "getmemo_large_memo_with_nul_at_the_very_end",
     .request = kGetMemo,
     .before = memo_is(kStored + "\0"s),
     .want = ok(kStored)},
    {.name = "getmemo_large_memo_with_one_lone_lf",
     .request = kGetMemo,
     .before = memo_is(with_middle_break("\n")),
     .want = ok(kStored)},
    {.name = "getmemo_large_memo_with_one_lone_cr",
     .request = kGetMemo,
     .before = memo_is(with_middle_break("\r")),
     .want = ok(kStored)},
    {.name = "getmemo_large_memo_with_cr_cr_lf",
     .request = kGetMemo,
     .before = memo_is(with_middle_break("\r\r\n")),
     .want = ok(with_middle_break("\r\n\r\n"))},
    {.name = "getmemo_one_byte_memo",
     .request = kGetMemo,
     .before = memo_is("x"),
     .want = ok("x\r\n")},
    {.name = "getmemo_one_byte_memo_lf",
     .request = kGetMemo,
     .before = memo_is("\n"),
     .want = ok("\r\n")},
    {.name = "getmemo_one_byte_memo_cr",
     .request = kGetMemo,
     .before = memo_is("\r"),
     .want = ok("\r\n")},
    {.name = "getmemo_one_byte_memo_nul",
     .request = kGetMemo,
     .before = memo_is("\0"s),
     .want = ok("")},

    {.name = "setmemo_large_memo",
     .request = set_memo(kBigSent.file),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is(kBigSent.expected)},
    {.name = "setmemo_ten_megabyte_memo",
     .request = set_memo(kTen.sent),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is(kTen.crlf)},
    {.name = "setmemo_ten_megabyte_memo_sent_chunked",
     .request = set_memo(kTen.sent).without("CONTENT_LENGTH").with("HTTP_TRANSFER_ENCODING", "chunked"),
     .before = kOldMemo,
     .want = ok(kSaved),
     .after = memo_is(kTen.crlf)},
    {.name = "getmemo_ten_megabyte_memo",
     .request = kGetMemo,
     .before = memo_is(kTen.lf),
     .want = ok(kTen.crlf)},

    // A memo with every kind of line break and Windows-1252 letters, as a
    // form sends it (blanks as %20), with a length and chunked.
    {.name = "setmemo_every_kind_of_break_and_windows_1252_letters",
     .request = post("/setmemo", kEveryBreak),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\7890.rtf", kEveryBreakStored)}},
    {.name = "setmemo_every_kind_of_break_and_windows_1252_letters_sent_chunked",
     .request = post("/setmemo", kEveryBreak).without("CONTENT_LENGTH").with("HTTP_TRANSFER_ENCODING", "chunked"),
     .before = kNoMemo,
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\7890.rtf", kEveryBreakStored)}},
    {.name = "getmemo_every_kind_of_break_and_windows_1252_letters",
     .request = post("/getmemo", "path=C%3A%5CMemos&cnpj=7890"),
     .before = {file("C:\\Memos\\7890.rtf", "Linha 1\nA\xE7\xE3o\r\nfim\rsem quebra")},
     .want = ok(kEveryBreakStored)},

    // ------------------------------------------------ failures
    {.name = "getmemo_missing_file",
     .request = kGetMemo,
     .before = kNoMemo,
     .want = ok(open_failure("C:\\Memos\\1.rtf", ENOENT))},
    {.name = "getmemo_missing_directory",
     .request = post("/getmemo", "path=C:\\Nowhere&cnpj=1"),
     .want = ok(open_failure("C:\\Nowhere\\1.rtf", ENOENT)),
     .trees = {"C:\\Nowhere"}},
    {.name = "setmemo_missing_directory_creates_nothing",
     .request = post("/setmemo", "path=C:\\Nowhere&cnpj=1&memo=x"),
     .want = ok(create_failure("C:\\Nowhere\\1.rtf", ENOENT)),
     .trees = {"C:\\Nowhere"}},
    {.name = "setmemo_below_a_file",
     .request = post("/setmemo", "path=C:\\Memos\\old.rtf&cnpj=1&memo=x"),
     .before = {file("C:\\Memos\\old.rtf", "old\r\n")},
     .want = ok(create_failure("C:\\Memos\\old.rtf\\1.rtf", ENOTDIR))},
    {.name = "setmemo_onto_directory",
     .request = set_memo("x"),
     .before = {dir(kMemoFile)},
     .want = ok(create_failure(kMemoFile, EISDIR))},
    {.name = "getmemo_of_directory",
     .request = kGetMemo,
     .before = {dir(kMemoFile)},
     .want = ok(open_failure(kMemoFile, EISDIR))},
    {.name = "setmemo_nul_in_path_touches_nothing",
     .request = post("/setmemo", "path=C:\\Memos\\keep.rtf%00&cnpj=1&memo=x"),
     .before = {file("C:\\Memos\\keep.rtf", "keep\r\n")},
     .want = ok(create_failure("C:\\Memos\\keep.rtf\0\\1.rtf"s, EINVAL))},
    {.name = "getmemo_nul_in_path_reads_nothing",
     .request = post("/getmemo", "path=C:\\Memos\\keep.rtf%00&cnpj=1"),
     .before = {file("C:\\Memos\\keep.rtf", "keep\r\n")},
     .want = ok(open_failure("C:\\Memos\\keep.rtf\0\\1.rtf"s, EINVAL))},
    // A file at the drive's root named by what comes before the NUL, and no
    // cnpj: the message names the whole name, and the file stays.
    {.name = "setmemo_nul_in_path_without_cnpj_keeps_the_file_before_it",
     .request = post("/setmemo", "path=C:\\x.txt%00&memo=overwritten").without("REQUEST_METHOD"),
     .before = {file("C:\\x.txt", "keep\r\n")},
     .want = ok(create_failure("C:\\x.txt\0\\.rtf"s, EINVAL))},
    {.name = "getmemo_nul_in_path_reads_nothing_of_the_file_before_it",
     .request = post("/getmemo", "path=C:\\x.txt%00&cnpj=1").without("REQUEST_METHOD"),
     .before = {file("C:\\x.txt", "keep\r\n")},
     .want = ok(open_failure("C:\\x.txt\0\\1.rtf"s, EINVAL))},

    // ------------------------------------------------ a memo is never a link
    {.name = "getmemo_of_a_link_reads_nothing",
     .request = kGetMemo,
     .before = kPlantedLink,
     .want = ok(open_failure(kMemoFile, ELOOP)),
     .host = Host::posix,
     .why = kLinksUnderWine},
    {.name = "setmemo_onto_a_link_writes_nothing",
     .request = set_memo("caller%27s+text"),
     .before = kPlantedLink,
     .want = ok(create_failure(kMemoFile, ELOOP)),
     .host = Host::posix,
     .why = kLinksUnderWine},
    {.name = "setmemo_onto_a_link_to_nothing_creates_nothing",
     .request = set_memo("x"),
     .before = {link(kMemoFile, "../Secret/new"), dir("C:\\Secret")},
     .want = ok(create_failure(kMemoFile, ELOOP)),
     .host = Host::posix,
     .why = kLinksUnderWine},
    {.name = "memo_in_a_linked_directory",
     .request = post("/setmemo", "path=C:\\Linked&cnpj=1&memo=new"),
     .before = {link("C:\\Linked", "Memos"), file(kMemoFile, "old\r\n")},
     .want = ok(kSaved),
     .after = Files{link("C:\\Linked", "Memos"), file(kMemoFile, "new\r\n")},
     .host = Host::posix,
     .why = kLinksUnderWine},

    // ------------------------------------------------ a memo file has one name only
    // A second name planted for a file elsewhere reads and replaces nothing,
    // and nothing of the file (owner, mode) passes to a new memo.
    {.name = "getmemo_of_a_file_with_two_names_reads_nothing",
     .request = kGetMemo,
     .before = kHardLinked,
     .want = ok(open_failure(kMemoFile, EMLINK))},
    {.name = "setmemo_onto_a_file_with_two_names_replaces_nothing",
     .request = set_memo("x"),
     .before = kHardLinked,
     .want = ok(create_failure(kMemoFile, EMLINK))},
    {.name = "setmemo_onto_a_memo_with_a_second_name_beside_it_replaces_nothing",
     .request = set_memo("x"),
     .before = {file("C:\\Memos\\2.rtf", "two\r\n"), hard_link(kMemoFile, "C:\\Memos\\2.rtf")},
     .want = ok(create_failure(kMemoFile, EMLINK))},

    // ------------------------------------------------ new files left by killed saves
    {.name = "setmemo_removes_new_files_left_over_an_hour_ago",
     .request = set_memo("new"),
     .before = {file(kMemoFile, "old\r\n"), file("C:\\Memos\\.1.rtf.0123456789abcdef.tmp", "left").dated(kTwoHoursAgo),
                file("C:\\Memos\\.1.rtf.4242-0.tmp", "left").dated(kTwoHoursAgo),
                file("C:\\Memos\\.1.rtf.00000000000000aa.tmp", "in progress"),
                file("C:\\Memos\\.2.rtf.0123456789abcdef.tmp", "another memo's").dated(kTwoHoursAgo)},
     .want = ok(kSaved),
     .after = Files{file(kMemoFile, "new\r\n"), file("C:\\Memos\\.1.rtf.00000000000000aa.tmp", "in progress"),
                    file("C:\\Memos\\.2.rtf.0123456789abcdef.tmp", "another memo's")}},

    // A long memo name is matched whole: a save never removes the new files
    // of another memo whose name begins the same, however long the names
    // (written out whole up to 160 bytes, as a SHA-256 beyond).
    {.name = "setmemo_removes_only_its_own_new_files_whatever_the_length_of_the_names",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=" + kLong64 + "1&memo=new"),
     .before = {file("C:\\Memos\\." + kLong64 + "1.rtf.0123456789abcdef.tmp", "left").dated(kTwoHoursAgo),
                file("C:\\Memos\\." + kLong64 + ".0123456789abcdef.tmp", "another memo's").dated(kTwoHoursAgo),
                file("C:\\Memos\\." + kLong64 + "2.rtf.0123456789abcdef.tmp", "another memo's").dated(kTwoHoursAgo)},
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\" + kLong64 + "1.rtf", "new\r\n"),
                    file("C:\\Memos\\." + kLong64 + ".0123456789abcdef.tmp", "another memo's"),
                    file("C:\\Memos\\." + kLong64 + "2.rtf.0123456789abcdef.tmp", "another memo's")}},
    {.name = "setmemo_removes_only_its_own_new_files_when_the_names_are_too_long_to_write_out",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=" + std::string(190, '1') + "&memo=new"),
     .before = {file(long_name_temp("352395b6b756ea21265a3286a7bb12b214a3a3f7a5df4a8b8d24b97e68e5ab8a"), "left")
                    .dated(kTwoHoursAgo),
                file(long_name_temp("41eb74dc90deee5136dc783ce89eb0e8dd696284ecdad7fb244fa018e0ebc01e"), "another memo's")
                    .dated(kTwoHoursAgo)},
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\" + std::string(190, '1') + ".rtf", "new\r\n"),
                    file(long_name_temp("41eb74dc90deee5136dc783ce89eb0e8dd696284ecdad7fb244fa018e0ebc01e"),
                         "another memo's")}},

    // ------------------------------------------------ network names keep their share
    {.name = "getmemo_unc_dots_never_climb_over_the_share",
     .request = post("/getmemo", "path=\\\\localhost\\share\\..\\x&cnpj=1"),
     .want = ok(open_failure("\\\\localhost\\share\\x\\1.rtf", ENOENT)),
     .host = Host::posix,
     .why = "on Windows a network name reaches for the share"},
    {.name = "setmemo_dots_left_in_name_refused",
     .request = post("/setmemo", "path=C:\\Memos\\...&cnpj=1&memo=x"),
     .before = kOldMemo,
     .want = ok(create_failure("C:\\Memos\\..\\1.rtf", EINVAL))},
    {.name = "setmemo_empty_path_touches_nothing",
     .request = post("/setmemo", "path=&cnpj=1&memo=x"),
     .before = {file(kMemoFile, "old\r\n")},
     .want = ok(kNoDirectory)},
    {.name = "setmemo_missing_path_touches_nothing",
     .request = post("/setmemo", "cnpj=1&memo=x"),
     .before = {file(kMemoFile, "old\r\n")},
     .want = ok(kNoDirectory)},
    {.name = "getmemo_empty_path_reads_nothing",
     .request = post("/getmemo", "path=&cnpj=1"),
     .before = {file("./1.rtf", "cwd\r\n"), file("./.rtf", "cwd\r\n"), file("C:\\1.rtf", "root\r\n")},
     .want = ok(kNoDirectory)},
    {.name = "getmemo_missing_path_reads_nothing",
     .request = post("/getmemo", "cnpj=1"),
     .before = {file("./1.rtf", "cwd\r\n"), file("./.rtf", "cwd\r\n"), file("C:\\1.rtf", "root\r\n")},
     .want = ok(kNoDirectory)},
    {.name = "setmemo_undecodable_memo_keeps_stored_memo",
     .request = set_memo("%zz"),
     .before = kOldMemo,
     .want = ok("Invalid URL encoded character (%zz) at position 6")},
    {.name = "setmemo_short_escape_keeps_stored_memo",
     .request = set_memo("ab%4"),
     .before = kOldMemo,
     .want = ok("Error decoding URL style (%XX) encoded string at position 8")},
    {.name = "setmemo_undecodable_later_field_keeps_stored_memo",
     .request = post("/setmemo", "path=C:\\Memos&cnpj=1&memo=x&junk=%G1"),
     .before = kOldMemo,
     .want = ok("Invalid URL encoded character (%G1) at position 6")},
    {.name = "setmemo_undecodable_without_path_gives_decoding_message",
     .request = post("/setmemo", "cnpj=1&memo=%"),
     .before = kOldMemo,
     .want = ok("Error decoding URL style (%XX) encoded string at position 6")},
    {.name = "getmemo_undecodable_body",
     .request = post("/getmemo", "path=C:\\Memos&cnpj=1&x=%"),
     .before = kOldMemo,
     .want = ok("Error decoding URL style (%XX) encoded string at position 3")},

    // ------------------------------------------------ files that cannot be used
    {.name = "getmemo_unreadable_file",
     .request = kGetMemo,
     .before = {file(kMemoFile, "secret\r\n").mode_bits(0)},
     .want = ok(open_failure(kMemoFile, EACCES)),
     .why = "a file without read permission",
     .needs_non_root = true},
    {.name = "setmemo_read_only_file_kept",
     .request = set_memo("x"),
     .before = {file(kMemoFile, "old\r\n").mode_bits(0444)},
     .want = ok(create_failure(kMemoFile, EACCES)),
     .why = "a read-only file",
     .needs_non_root = true},
    {.name = "getmemo_fifo_fails_at_once",
     .request = kGetMemo,
     .before = {fifo(kMemoFile)},
     .want = ok(open_failure(kMemoFile, EINVAL)),
     .host = Host::posix,
     .why = "FIFOs are a POSIX file type"},
    {.name = "setmemo_onto_fifo",
     .request = set_memo("x"),
     .before = {fifo(kMemoFile)},
     .want = ok(create_failure(kMemoFile, EINVAL)),
     .host = Host::posix,
     .why = "FIFOs are a POSIX file type"},

    // ------------------------------------------------ sharing with another process
    {.name = "setmemo_while_another_process_reads",
     .request = set_memo("x"),
     .before = kOldMemo,
     .want = ok(create_failure(kMemoFile, EWOULDBLOCK)),
     .host = Host::posix,
     .why = "the runner holds the memo with flock(), which Windows share modes do not see",
     .lock = {kMemoFile, false}},
    {.name = "setmemo_while_another_process_writes",
     .request = set_memo("x"),
     .before = kOldMemo,
     .want = ok(create_failure(kMemoFile, EWOULDBLOCK)),
     .host = Host::posix,
     .why = "the runner holds the memo with flock(), which Windows share modes do not see",
     .lock = {kMemoFile, true}},
    {.name = "getmemo_while_another_process_writes",
     .request = kGetMemo,
     .before = kOldMemo,
     .want = ok(open_failure(kMemoFile, EWOULDBLOCK)),
     .host = Host::posix,
     .why = "the runner holds the memo with flock(), which Windows share modes do not see",
     .lock = {kMemoFile, true}},
    {.name = "getmemo_while_another_process_reads",
     .request = kGetMemo,
     .before = kOldMemo,
     .want = ok("old\r\nmemo\r\n"),
     .host = Host::posix,
     .why = "the runner holds the memo with flock(), which Windows share modes do not see",
     .lock = {kMemoFile, false}},
};

INSTANTIATE_TEST_SUITE_P(Memo, BlackBox, ::testing::ValuesIn(kMemoRows), row_name);

// setmemo then getmemo in the same directories: the memo comes back as it
// was stored.
TEST(MemoRoundTrip, worked_example) {
  const Files stored = {file("C:\\Memos\\7890.rtf", "Pago\r\n")};
  run_rows({
      {.name = "setmemo",
       .request = post("/setmemo", "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=Pago"),
       .before = kNoMemo,
       .want = ok(kSaved),
       .after = stored},
      {.name = "getmemo", .request = post("/getmemo", "path=C%3A%5CMemos&cnpj=7.8%2F9-0"), .want = ok("Pago\r\n"), .after = stored},
      // The memo field of the same body plays no part in a getmemo.
      {.name = "getmemo_with_the_same_body",
       .request = post("/getmemo", "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=Pago"),
       .want = ok("Pago\r\n"),
       .after = stored},
  });
}

TEST(MemoRoundTrip, line_breaks_come_back_as_crlf) {
  const Files stored = {file(kMemoFile, "a\r\n\r\nb\r\n")};
  run_rows({
      {.name = "setmemo", .request = set_memo("a%0A%0Db"), .before = kNoMemo, .want = ok(kSaved), .after = stored},
      {.name = "getmemo", .request = kGetMemo, .want = ok("a\r\n\r\nb\r\n"), .after = stored},
      {.name = "setmemo_empty", .request = set_memo(""), .want = ok(kSaved), .after = memo_is("")},
      {.name = "getmemo_empty", .request = kGetMemo, .want = ok(""), .after = memo_is("")},
  });
}

}  // namespace
}  // namespace blackbox
