// Black-box rows for the memo directories the operator allows
// (ZORVAN_MEMO_DIRS): memos inside them work as ever, any other memo is
// refused with the open or create message and the access-denied text, and
// nothing outside is touched. On Linux these runs are also confined by the
// kernel, so the rows that work show that a confined save and load still do.

#include <cerrno>
#include <string>

#include "runner.h"

namespace blackbox {
namespace {

const std::string kMemo = "C:\\Memos\\1.rtf";
const std::string kOther = "C:\\Other\\1.rtf";
const Files kBoth = {file(kMemo, "memo\r\n"), file(kOther, "other\r\n")};

Request in(const std::string& memo_dirs, Request request) { return request.with("ZORVAN_MEMO_DIRS", memo_dirs); }
Request set_in(const std::string& path) { return post("/setmemo", "path=" + path + "&cnpj=1&memo=new"); }
Request get_in(const std::string& path) { return post("/getmemo", "path=" + path + "&cnpj=1"); }

// kBoth with the memo in `name` replaced by "new".
Files saved_in(const std::string& name) {
  Files files = kBoth;
  for (Entry& e : files) {
    if (e.name == name) e.bytes = "new\r\n";
  }
  return files;
}

const char* const kNoTrustedPaths = "on Windows a directory's ACLs decide; no owner or mode bits are walked";
// A user id that is neither root nor the runner's.
constexpr int kNobody = 65534;
// The listed directory C:\\Memos\\loja1 replaced by a link to C:\\Secret in a
// C:\\Memos that anyone may write.
const Files kSwapped = {dir("C:\\Memos").mode_bits(0777), file("C:\\Secret\\1.rtf", "secret\r\n"),
                        link("C:\\Memos\\loja1", "../Secret")};

// A save in C:\\Shared\\Memos, listed, with `files` (modes, owners) made
// before it: stored when the path is `trusted`, else refused and nothing
// touched.
Row trusted_path(std::string name, Files files, bool trusted, bool needs_root = false) {
  Files before = {dir("C:\\Shared"), dir("C:\\Shared\\Memos")};
  for (Entry& e : files) {
    for (Entry& b : before) {
      if (b.name == e.name) b = e;
    }
  }
  before.push_back(file("C:\\Shared\\Memos\\1.rtf", "old\r\n"));
  Row row{.name = std::move(name),
          .request = in("C:\\Shared\\Memos", set_in("C:\\Shared\\Memos")),
          .before = before,
          .want = ok(kSaved),
          .host = Host::posix,
          .why = kNoTrustedPaths,
          .needs_root = needs_root};
  if (trusted) {
    before.back().bytes = "new\r\n";
    row.after = before;
  } else {
    row.want = ok(create_failure("C:\\Shared\\Memos\\1.rtf", EACCES));
  }
  return row;
}

const Row kMemoDirRows[] = {
    // ------------------------------------------------ inside
    {.name = "memo_dirs_setmemo_in_the_allowed_directory",
     .request = in("C:\\Memos", set_in("C:\\Memos")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kMemo)},
    {.name = "memo_dirs_getmemo_in_the_allowed_directory",
     .request = in("C:\\Memos", get_in("C:\\Memos")),
     .before = kBoth,
     .want = ok("memo\r\n")},
    {.name = "memo_dirs_setmemo_below_the_allowed_directory",
     .request = in("C:\\Memos\\", set_in("C:\\Memos\\Loja\\")),
     .before = {dir("C:\\Memos\\Loja")},
     .want = ok(kSaved),
     .after = Files{file("C:\\Memos\\Loja\\1.rtf", "new\r\n")}},
    {.name = "memo_dirs_a_list_of_two",
     .request = in("C:\\Memos;C:\\Other", set_in("C:\\Other")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kOther)},
    {.name = "memo_dirs_a_missing_directory_in_the_list_is_left_out",
     .request = in("C:\\Missing;C:\\Memos", get_in("C:\\Memos")),
     .before = kBoth,
     .want = ok("memo\r\n")},
    {.name = "memo_dirs_empty_allows_any_directory",
     .request = in("", set_in("C:\\Other")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kOther)},
    {.name = "memo_dirs_drive_letter_in_either_case",
     .request = in("c:/Memos", set_in("C:\\Memos")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kMemo)},
    {.name = "memo_dirs_balance_sheets_still_read",
     .request = in("C:\\Memos", get("/balancete", "ano=2024&loja=001")),
     .before = {file("C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\001.xml", "<b/>\r\n")},
     .want = ok("<b/>\r\n")},
    // As the packaged FastCGI service sets it (ZORVAN_MEMO_DIRS=C:/Memos).
    {.name = "memo_dirs_as_the_service_sets_them_setmemo_inside",
     .request = in("C:/Memos", set_in("C:\\Memos")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kMemo)},
    {.name = "memo_dirs_as_the_service_sets_them_getmemo_inside",
     .request = in("C:/Memos", get_in("C:\\Memos")),
     .before = kBoth,
     .want = ok("memo\r\n")},
    {.name = "memo_dirs_as_the_service_sets_them_getmemo_outside",
     .request = in("C:/Memos", get_in("C:\\Zorvan")),
     .before = kBoth,
     .want = ok(open_failure("C:\\Zorvan\\1.rtf", EACCES))},
    {.name = "memo_dirs_as_the_service_sets_them_balance_sheets_still_read",
     .request = in("C:/Memos", get("/balancete", "ano=2024&loja=001")),
     .before = {file("C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\001.xml", "<b/>\r\n")},
     .want = ok("<b/>\r\n")},

    // ------------------------------------------------ outside: refused, nothing touched
    {.name = "memo_dirs_setmemo_outside_touches_nothing",
     .request = in("C:\\Memos", set_in("C:\\Other")),
     .before = kBoth,
     .want = ok(create_failure(kOther, EACCES))},
    {.name = "memo_dirs_getmemo_outside",
     .request = in("C:\\Memos", get_in("C:\\Other")),
     .before = kBoth,
     .want = ok(open_failure(kOther, EACCES))},
    {.name = "memo_dirs_setmemo_outside_creates_nothing",
     .request = in("C:\\Memos", post("/setmemo", "path=C:\\Other&cnpj=2&memo=new")),
     .before = kBoth,
     .want = ok(create_failure("C:\\Other\\2.rtf", EACCES))},
    {.name = "memo_dirs_a_name_that_only_begins_alike_is_outside",
     .request = in("C:\\Memos", set_in("C:\\Memos2")),
     .before = {file("C:\\Memos2\\1.rtf", "other\r\n"), dir("C:\\Memos")},
     .want = ok(create_failure("C:\\Memos2\\1.rtf", EACCES))},
    {.name = "memo_dirs_climbing_out_is_outside",
     .request = in("C:\\Memos", get_in("C:\\Memos\\..\\Other")),
     .before = kBoth,
     .want = ok(open_failure(kOther, EACCES))},
    {.name = "memo_dirs_the_directory_above_a_listed_one_is_outside",
     .request = in("C:\\Memos\\Loja", get_in("C:\\Memos")),
     .before = kBoth,
     .want = ok(open_failure(kMemo, EACCES))},
    {.name = "memo_dirs_a_caller_chosen_unc_name_is_refused",
     .request = in("C:\\Memos", set_in("\\\\localhost\\share")),
     .before = kBoth,
     .want = ok(create_failure("\\\\localhost\\share\\1.rtf", EACCES))},

    // ------------------------------------------------ case, by host
    {.name = "memo_dirs_other_case_is_outside_posix",
     .request = in("C:\\MEMOS", set_in("C:\\Memos")),
     .before = kBoth,
     .want = ok(create_failure(kMemo, EACCES)),
     .host = Host::posix,
     .why = "names are case-sensitive on POSIX: C:\\MEMOS is another directory"},
    {.name = "memo_dirs_other_case_is_the_same_directory_windows",
     .request = in("C:\\MEMOS", set_in("C:\\Memos")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kMemo),
     .host = Host::windows,
     .why = "names are case-insensitive on Windows: C:\\MEMOS is C:\\Memos"},

    // ------------------------------------------------ a drive name and a host name of one directory
    {.name = "memo_dirs_listed_by_host_name_memo_by_drive_name",
     .request = in("{drives}/c/Memos", set_in("C:\\Memos")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kMemo),
     .host = Host::posix,
     .why = "drives are directories under ZORVAN_DRIVES only on POSIX"},
    {.name = "memo_dirs_listed_by_drive_name_memo_by_host_name",
     .request = in("C:\\Memos", set_in("{drives}/c/Memos")),
     .before = kBoth,
     .want = ok(kSaved),
     .after = saved_in(kMemo),
     .host = Host::posix,
     .why = "drives are directories under ZORVAN_DRIVES only on POSIX"},
    {.name = "memo_dirs_host_name_outside",
     .request = in("C:\\Memos", get_in("{cwd}/memos")),
     .before = {file("./memos/1.rtf", "other\r\n"), dir("C:\\Memos")},
     .want = ok(open_failure(cwd() + "/memos/1.rtf", EACCES)),
     .host = Host::posix,
     .why = "a name without a drive letter is a host name only on POSIX"},

    // ------------------------------------------------ reached only through a trusted path
    // A listed directory counts only when no one but root and the program's
    // own user could have put something else in its place: every directory
    // and link from the root down belongs to one of them, and none but the
    // listed one may be written by group or others unless it is sticky.
    // Left out, it is refused as any directory not listed.
    trusted_path("memo_dirs_parent_writable_by_others_is_left_out", {dir("C:\\Shared").mode_bits(0777)}, false),
    trusted_path("memo_dirs_parent_writable_by_group_is_left_out", {dir("C:\\Shared").mode_bits(0775)}, false),
    trusted_path("memo_dirs_sticky_parent_writable_by_all_is_trusted", {dir("C:\\Shared").mode_bits(01777)}, true),
    trusted_path("memo_dirs_the_listed_directory_itself_may_be_writable_by_all",
                 {dir("C:\\Shared\\Memos").mode_bits(0777)}, true),
    trusted_path("memo_dirs_a_directory_of_another_user_is_left_out", {dir("C:\\Shared\\Memos").owned_by(kNobody)},
                 false, true),
    trusted_path("memo_dirs_another_users_directory_in_a_sticky_parent_is_left_out",
                 {dir("C:\\Shared").mode_bits(01777), dir("C:\\Shared\\Memos").owned_by(kNobody)}, false, true),
    trusted_path("memo_dirs_a_parent_of_another_user_is_left_out", {dir("C:\\Shared").owned_by(kNobody)}, false, true),
    // Links on the way are followed, and checked like directories.
    {.name = "memo_dirs_a_trusted_link_is_followed",
     .request = in("C:\\Linked", get_in("C:\\Linked")),
     .before = {file(kMemo, "memo\r\n"), link("C:\\Linked", "Memos")},
     .want = ok("memo\r\n"),
     .host = Host::posix,
     .why = kNoTrustedPaths},
    {.name = "memo_dirs_a_link_of_another_user_on_the_way_is_left_out",
     .request = in("C:\\Linked", get_in("C:\\Linked")),
     .before = {file(kMemo, "memo\r\n"), link("C:\\Linked", "Memos").owned_by(kNobody)},
     .want = ok(open_failure("C:\\Linked\\1.rtf", EACCES)),
     .host = Host::posix,
     .why = kNoTrustedPaths,
     .needs_root = true},
    // A user who may write the parent of a listed directory puts a link to
    // a directory of someone else's in its place: the listed directory is
    // left out, and nothing there is read or written.
    {.name = "memo_dirs_a_swapped_directory_reads_nothing",
     .request = in("C:\\Memos\\loja1", get_in("C:\\Memos\\loja1")),
     .before = kSwapped,
     .want = ok(open_failure("C:\\Memos\\loja1\\1.rtf", EACCES)),
     .host = Host::posix,
     .why = kNoTrustedPaths},
    {.name = "memo_dirs_a_swapped_directory_writes_nothing",
     .request = in("C:\\Memos\\loja1", set_in("C:\\Memos\\loja1")),
     .before = kSwapped,
     .want = ok(create_failure("C:\\Memos\\loja1\\1.rtf", EACCES)),
     .host = Host::posix,
     .why = kNoTrustedPaths},

    // ------------------------------------------------ what comes first
    {.name = "memo_dirs_empty_path_answers_its_own_message",
     .request = in("C:\\Memos", post("/setmemo", "path=&cnpj=1&memo=new")),
     .before = kBoth,
     .want = ok(kNoDirectory)},
    {.name = "memo_dirs_decoding_error_comes_first",
     .request = in("C:\\Memos", post("/setmemo", "path=C:\\Other&cnpj=1&memo=%zz")),
     .before = kBoth,
     .want = ok("Invalid URL encoded character (%zz) at position 6")},
};

INSTANTIATE_TEST_SUITE_P(MemoDirs, BlackBox, ::testing::ValuesIn(kMemoDirRows), row_name);

}  // namespace
}  // namespace blackbox
