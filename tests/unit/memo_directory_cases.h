// Which memo file names lie inside a list of allowed directories: one table
// for both hosts, a column for each, read by posix/ and windows/ tests.
// The hosts differ by design only in case (exact on POSIX) and UNC names
// (unreachable on POSIX).
#pragma once

#include <string_view>

namespace test {

using namespace std::string_view_literals;

struct MemoDirectoryCase {
  std::string_view name;         // a memo file name as a request builds it
  std::string_view directories;  // ZORVAN_MEMO_DIRS
  bool posix;
  bool windows;
};

inline constexpr MemoDirectoryCase kMemoDirectoryCases[] = {
    // The directory itself and below it; the list's own final separator.
    {"C:\\Memos\\1.rtf", "C:\\Memos", true, true},
    {"C:\\Memos\\Loja\\1.rtf", "C:\\Memos", true, true},
    {"C:\\Memos\\1.rtf", "C:\\Memos\\", true, true},
    {"C:/Memos/1.rtf", "C:\\Memos", true, true},
    {"C:\\Memos\\1.rtf", "C:/Memos//", true, true},
    // Whole components only: a name that merely begins alike is outside.
    {"C:\\Memos2\\1.rtf", "C:\\Memos", false, false},
    {"C:\\Memo\\1.rtf", "C:\\Memos", false, false},
    {"C:\\Memos.rtf", "C:\\Memos", false, false},
    {"C:\\1.rtf", "C:\\Memos", false, false},
    {"C:\\Memos", "C:\\Memos", false, false},
    {"D:\\Memos\\1.rtf", "C:\\Memos", false, false},
    // Compared after folding: ".." leaves, a trailing full stop is cut,
    // and a name that keeps a ".." lies nowhere.
    {"C:\\Memos\\..\\Other\\1.rtf", "C:\\Memos", false, false},
    {"C:\\Other\\..\\Memos\\1.rtf", "C:\\Memos", true, true},
    {"C:\\Memos.\\1.rtf", "C:\\Memos", true, true},
    {"C:\\Memos\\...\\1.rtf", "C:\\Memos", false, false},
    {"C:\\Memos\\x\0\\1.rtf"sv, "C:\\Memos", false, false},
    // A list of two; empty items are left out, an item of dots is nowhere.
    {"C:\\Other\\1.rtf", "C:\\Memos;C:\\Other", true, true},
    {"C:\\Memos\\1.rtf", "C:\\Memos;C:\\Other", true, true},
    {"C:\\Third\\1.rtf", "C:\\Memos;C:\\Other", false, false},
    {"C:\\Memos\\1.rtf", ";;C:\\Memos;", true, true},
    {"C:\\Memos\\1.rtf", ";", false, false},
    {"C:\\Memos\\1.rtf", "", false, false},
    {"C:\\Memos\\1.rtf", "C:\\...\\Memos", false, false},
    {"C:\\Memos\\1.rtf", "C:\\...", true, true},  // the last one loses its full stops: the drive
    // A whole drive.
    {"C:\\Memos\\1.rtf", "C:\\", true, true},
    // The drive letter's case never matters; the rest is the host's rule.
    {"c:\\Memos\\1.rtf", "C:\\Memos", true, true},
    {"C:\\Memos\\1.rtf", "c:\\Memos", true, true},
    {"C:\\MEMOS\\1.rtf", "C:\\Memos", false, true},
    {"C:\\Memos\\1.rtf", "c:/memos", false, true},
    // UNC names: shares on Windows, nowhere on POSIX.
    {"\\\\server\\share\\Memos\\1.rtf", "\\\\server\\share\\Memos", false, true},
    {"\\\\server\\share\\Memos\\1.rtf", "\\\\SERVER\\Share", false, true},
    {"\\\\server\\share\\Memos\\1.rtf", "\\\\other\\share", false, false},
    {"\\\\server\\share\\x\\..\\..\\Memos\\1.rtf", "\\\\server\\share\\Memos", false, true},
    {"\\\\server\\share\\Memos\\1.rtf", "C:\\Memos", false, false},
};

}  // namespace test
