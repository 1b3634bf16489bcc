// Memo key, memo file name, and reading and replacing a memo.

#include "memo/memo.h"

#include "host/host.h"

namespace memo {

namespace {

// An empty path has no last byte to end in a backslash; rather than guess a
// directory, the request is refused before any file is touched.
void require_directory(std::string_view path) {
  if (path.empty()) throw NoDirectoryError();
}

}  // namespace

std::string digits_of(std::string_view text) {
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
  return memo_directory(path) + digits_of(cnpj) + ".rtf";
}

textfile::TextSource get(const host::Drives& drives, const AllowedDirectories& allowed, std::string_view path,
                         std::string_view cnpj) {
  require_directory(path);
  const std::string name = memo_file_name(path, cnpj);
  allowed.check(drives, name, AllowedDirectories::Use::load);
  textfile::TextSource memo;
  memo.load_from_file(drives, name);
  return memo;
}

void set(const host::Drives& drives, const AllowedDirectories& allowed, std::string_view path, std::string_view cnpj,
         std::string_view text, const std::function<void()>& last_check) {
  require_directory(path);
  const std::string name = memo_file_name(path, cnpj);
  allowed.check(drives, name, AllowedDirectories::Use::save);
  textfile::TextSource memo;
  memo.set_text(text);
  memo.save_to_file(drives, name, last_check);
}

}  // namespace memo
