// Memo key, memo file name, and reading and replacing a memo.

#include "memo/memo.h"

#include "host/host.h"

namespace memo {

namespace {

// An empty path has no last byte to end in a backslash; rather than guess a
// directory, the request is refused before any file is touched.
void require_directory(std::string_view path) {
  if (path.empty()) throw host::Error(std::string(kNoDirectoryMessage));
}

}  // namespace

std::string ApenasDigitos(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

std::string memo_directory(std::string_view path) {
  std::string directory(path);
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  return directory;
}

std::string memo_file_name(std::string_view path, std::string_view cnpj) {
  return memo_directory(path) + ApenasDigitos(cnpj) + ".rtf";
}

textfile::LineList get(std::string_view path, std::string_view cnpj) {
  require_directory(path);
  const std::string name = memo_file_name(path, cnpj);
  host::check_memo_directory(name, host::MemoUse::load);
  textfile::LineList memo;
  memo.load_from_file(name);
  return memo;
}

void set(std::string_view path, std::string_view cnpj, std::string_view text) {
  require_directory(path);
  const std::string name = memo_file_name(path, cnpj);
  host::check_memo_directory(name, host::MemoUse::save);
  textfile::LineList memo;
  memo.set_text(text);
  memo.save_to_file(name);
}

}  // namespace memo
