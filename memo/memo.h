// Customer memos: one file per customer, named after the digits of the
// customer's CNPJ, in a directory the caller names (within the directories
// the operator allows, when the operator lists them).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "memo/allowed_directories.h"
#include "textfile/text_source.h"

namespace memo {

// What setmemo answers when the memo is stored (Windows-1252 bytes).
inline constexpr std::string_view kSavedMessage = "Informa\xE7\xF5" "es salvas com sucesso";

// What both actions answer when the request names no memo directory.
inline constexpr std::string_view kNoDirectoryMessage = "Diret\xF3rio de memos n\xE3o informado";

// The request names no memo directory: the caller's own mistake, with
// kNoDirectoryMessage.
class NoDirectoryError : public base::Error {
 public:
  NoDirectoryError() : base::Error(std::string(kNoDirectoryMessage)) {}
};

// The ASCII digits of `text`, in their order: "7.8/9-0" gives "7890".
std::string digits_of(std::string_view text);

// The memo directory: `path` with a backslash appended unless its last byte
// already is one (a final "/" still gets one).
std::string memo_directory(std::string_view path);

// The memo file name: directory, key, ".rtf".
std::string memo_file_name(std::string_view path, std::string_view cnpj);

// The stored memo of a customer, on `drives`, as a source that reads the file
// when its text is asked for. Throws OpenError when the memo cannot be
// opened or lies outside the `allowed` directories (nothing is touched
// then), and NoDirectoryError, touching nothing, when `path` is empty.
textfile::TextSource get(const host::Drives& drives, const AllowedDirectories& allowed, std::string_view path,
                         std::string_view cnpj);

// Replaces a customer's memo with `text`, its line breaks made CR LF.
// `last_check`, when given, is called just before the new memo takes the
// old one's place: what it throws calls the save off. Throws CreateError or
// WriteError, the stored memo then unchanged (a memo outside the `allowed`
// directories gets CreateError, nothing touched), what `last_check` throws,
// the memo unchanged too, and NoDirectoryError, touching nothing, when
// `path` is empty.
void set(const host::Drives& drives, const AllowedDirectories& allowed, std::string_view path, std::string_view cnpj,
         std::string_view text, const std::function<void()>& last_check = nullptr);

}  // namespace memo
