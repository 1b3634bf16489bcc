// The host tests' scratch files on Windows: a fresh directory on drive C:
// (under Wine, the prefix's drive_c), and failures worded by the system's
// English texts.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>

#include "host_fixture.h"

namespace test {

namespace {

// The system's English text for an error, as the messages end with it.
std::string system_reason(DWORD code) {
  // FormatMessageA returns 0 when it has no text for the code, so the string below is then empty.
  char buffer[1024];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  // Trailing dots, spaces and control bytes are trimmed, so a system text ending in ".\r\n" loses
  // all three bytes.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || static_cast<unsigned char>(text.back()) < 0x20)) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// Each fixture owns its own host::Drives, which drives() hands out.
struct HostFiles::Host {
  host::Drives drives;
};

HostFiles::HostFiles() : host_(std::make_unique<Host>()) {
  // The count tells apart the fixtures of one process. For example, the second fixture in process
  // 412 gets C:\zorvan-unit-412-2.
  static int count = 0;
  root_ = "C:\\zorvan-unit-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count);
  // The directory must exist before create_files() fills it. This overload throws if it cannot be
  // created.
  std::filesystem::create_directory(path());
  create_files();
}

void make_read_only(const std::filesystem::path& path) {
  ::SetFileAttributesA(path.string().c_str(), FILE_ATTRIBUTE_READONLY);
}

// The error_code overloads keep the destructor from throwing if the directory is gone or a step
// fails.
HostFiles::~HostFiles() {
  // A read-only file cannot be removed.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path(), ignored)) {
    ::SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  std::filesystem::remove_all(path(), ignored);
}

// Joined with a backslash and not normalized: name("Memos\\1.rtf") gives root_ + "\\Memos\\1.rtf".
std::string HostFiles::name(std::string_view below) const { return root_ + "\\" + std::string(below); }

const host::Drives& HostFiles::drives() const { return host_->drives; }

std::filesystem::path HostFiles::path(std::string_view below) const {
  // An empty argument names the root itself, with no trailing backslash.
  return below.empty() ? std::filesystem::path(root_) : std::filesystem::path(name(below));
}

// Several Whys share one Win32 code, so their texts are equal. For example, missing_directory and
// not_a_directory both give ERROR_PATH_NOT_FOUND.
std::string reason(Why why) {
  switch (why) {
    case Why::missing_file: return system_reason(ERROR_FILE_NOT_FOUND);
    case Why::missing_directory:
    case Why::not_a_directory: return system_reason(ERROR_PATH_NOT_FOUND);
    case Why::is_directory:
    case Why::read_only: return system_reason(ERROR_ACCESS_DENIED);
    case Why::invalid_name:
    case Why::wildcard: return system_reason(ERROR_INVALID_NAME);
    case Why::held: return system_reason(ERROR_SHARING_VIOLATION);
    case Why::link: return system_reason(ERROR_CANT_RESOLVE_FILENAME);
  }
  return {};
}

// The Win32 error the host layer gives for a fault named by its errno value.
std::string fault_reason(int error) {
  switch (error) {
    case ENOSPC: return system_reason(ERROR_DISK_FULL);
    case EIO: return system_reason(ERROR_WRITE_FAULT);
    case EEXIST: return system_reason(ERROR_FILE_EXISTS);
    case EPERM: return system_reason(ERROR_ACCESS_DENIED);
    // Any errno not listed gives the general-failure text.
    default: return system_reason(ERROR_GEN_FAILURE);
  }
}

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

void age(const std::filesystem::path& path, int seconds_ago) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t{};
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  // FILETIME counts 100-nanosecond units, so 60 seconds subtracts 600'000'000. ULARGE_INTEGER
  // makes that 64-bit arithmetic.
  t.QuadPart -= static_cast<ULONGLONG>(seconds_ago) * 10'000'000;
  const FILETIME then{t.LowPart, t.HighPart};
  // Backup semantics let a directory be opened. Open-reparse-point dates a link itself, not its
  // target.
  HANDLE h = ::CreateFileA(path.string().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Only the last-write time changes; the null arguments leave creation and access times alone.
  if (h == INVALID_HANDLE_VALUE || !::SetFileTime(h, nullptr, nullptr, &then)) ADD_FAILURE() << "cannot date " << path;
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

}  // namespace test
