// Files on Windows: sharing is Windows' own share modes, and a save
// replaces its target with MoveFileExA.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// rand_s(): random bytes from the system through the C run time, which
// leaves the program importing nothing beyond KERNEL32 and msvcrt.
#define _CRT_RAND_S
#include <stdlib.h>

#include "host/win32.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/names.h"

namespace host {

using detail::DiskName;
using detail::file_of;
using detail::handle_of;
using detail::kMaxTransfer;
using detail::resolve;

namespace {

[[noreturn]] void throw_open(std::string_view full, DWORD code) { detail::throw_open(full, static_cast<detail::Code>(code)); }
[[noreturn]] void throw_create(std::string_view full, DWORD code) {
  detail::throw_create(full, static_cast<detail::Code>(code));
}

// Whether an open handle is a symbolic link (or a junction) itself: a
// reparse point whose tag says it stands for another name. A handle opened
// with FILE_FLAG_OPEN_REPARSE_POINT is the link; others are what it names.
bool is_link(HANDLE h) noexcept {
  FILE_ATTRIBUTE_TAG_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) &&
         (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(info.ReparseTag);
}

// Whether two handles are the same file.
bool same_file(HANDLE a, HANDLE b) noexcept {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

// ---------------------------------------------------------------- files

bool detail::File::close() noexcept {
  if (handle_ == -1) return true;
  return ::CloseHandle(reinterpret_cast<HANDLE>(release())) != 0;
}

std::size_t detail::File::read_at(char* buffer, std::size_t size, std::uint64_t offset) const {
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kMaxTransfer));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!FILE_OP(FALSE, ::ReadFile(handle_of(*this), buffer, want, &n, &at))) {
    if (::GetLastError() != ERROR_HANDLE_EOF) throw base::ReadError();
    n = 0;
  }
  return n;
}

void detail::File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
    // A short write means a full disk.
    if (!FILE_OP(FALSE, ::WriteFile(handle_of(*this), bytes.data(), want, &n, nullptr)) || n == 0) {
      throw base::WriteError();
    }
    bytes.remove_prefix(n);
  }
}

// ---------------------------------------------------------------- reading

InputFile InputFile::open(const Drives& drives, std::string_view name, Links links) {
  DiskName d = resolve(drives, name);
  if (d.error != 0) throw_open(d.full, d.error);
  // Shared with other readers only: a save holds the target with no sharing
  // at all, so this fails at once while one is in progress, and while this
  // is open no save can take the file. A directory cannot be opened this way
  // (access denied). FILE_FLAG_OPEN_REPARSE_POINT opens a link standing as
  // the file's own name rather than what it names, so that it can be
  // refused; links among the directories above are followed all the same.
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
  if (links == Links::refused) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  detail::File file = file_of(FILE_OP(INVALID_HANDLE_VALUE, ::CreateFileA(d.full.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                                          nullptr, OPEN_EXISTING, flags, nullptr)));
  if (!file.is_open()) throw_open(d.full, ::GetLastError());
  HANDLE h = handle_of(file);
  if (links == Links::refused) {
    if (is_link(h)) throw_open(d.full, ERROR_CANT_RESOLVE_FILENAME);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Another kind of reparse point (a file a storage driver keeps
      // elsewhere) is read through its driver: opened again without the
      // flag, and kept only if that is still the same file.
      detail::File data = file_of(::CreateFileA(d.full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      if (!data.is_open()) throw_open(d.full, ::GetLastError());
      if (!same_file(h, handle_of(data))) throw_open(d.full, ERROR_CANT_RESOLVE_FILENAME);
      file = std::move(data);
      h = handle_of(file);
    }
  }
  // Devices and pipes have no size to read to.
  if (::GetFileType(h) != FILE_TYPE_DISK) throw_open(d.full, ERROR_INVALID_NAME);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!FILE_OP(FALSE, ::GetFileInformationByHandle(h, &info))) throw_open(d.full, ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw_open(d.full, ERROR_ACCESS_DENIED);
  // A second name of a file elsewhere reaches past the directory's rights:
  // a memo has one name only.
  if (links == Links::refused && info.nNumberOfLinks > 1) throw_open(d.full, ERROR_TOO_MANY_LINKS);
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  state->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return InputFile(std::move(state));
}

// ---------------------------------------------------------------- file ranges

// Windows has no call that moves file bytes into a pipe (TransmitFile takes
// sockets only, and IIS hands the program pipes), so a range is read and
// written in pieces.
std::uint64_t write_file_to_output(const InputFile& file, std::uint64_t offset, std::uint64_t length) {
  return copy_range(file, offset, length, [](std::string_view bytes) { write_output(bytes); });
}

// ---------------------------------------------------------------- saving

namespace {

// The last-write time in seconds, from a FILETIME (100 ns units).
std::int64_t seconds_of(const FILETIME& t) noexcept {
  return static_cast<std::int64_t>(((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
                                   10'000'000);
}

}  // namespace

bool detail::random_bytes(unsigned char* bytes, std::size_t size) noexcept {
  // rand_s(): random bytes from the system through the C run time.
  for (std::size_t i = 0; i < size; i += sizeof(unsigned int)) {
    unsigned int value = 0;
    ::SetLastError(ERROR_SUCCESS);
    if (FILE_OP(EINVAL, ::rand_s(&value)) != 0) {
      if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    std::memcpy(bytes + i, &value, std::min(sizeof value, size - i));
  }
  return true;
}

detail::File detail::create_exclusive(const std::string& name) {
  // Held with no sharing: nobody else can open it while it is written.
  return file_of(FILE_OP(INVALID_HANDLE_VALUE, ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                             FILE_ATTRIBUTE_NORMAL, nullptr)));
}

void detail::remove_stale_temps(const std::string& directory, std::string_view prefix) noexcept {
  WIN32_FIND_DATAA found{};
  const std::string pattern = directory + std::string(prefix) + "*";
  HANDLE search = ::FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const std::int64_t now = seconds_of(now_time);
  do {
    // Plain files only, never a link or a directory.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (!names::is_temp_name(found.cFileName, prefix)) continue;
    if (now - seconds_of(found.ftLastWriteTime) > kStaleAfterSeconds) {
      FILE_OP(FALSE, ::DeleteFileA((directory + found.cFileName).c_str()));
    }
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
}

// Nothing beyond what every host keeps: the ACLs of the target are not
// carried over.
struct FileReplacement::State::Own {};

FileReplacement::State::State() = default;

FileReplacement::State::~State() {
  temp_file.close();
  if (!committed && !temp.empty()) FILE_OP(FALSE, ::DeleteFileA(temp.c_str()));
  target.close();
}

FileReplacement::FileReplacement(const Drives& drives, std::string_view name) : state_(std::make_unique<State>()) {
  State& s = *state_;
  DiskName d = resolve(drives, name);
  s.full = std::move(d.full);
  if (d.error != 0) throw_create(s.full, d.error);
  s.path = s.full;

  // The target is held with no sharing until the moment it is replaced:
  // this fails while any reader or other save holds it, and keeps both out
  // while the new contents are written. Asking for write access also refuses
  // a read-only file and a directory of that name. A missing target is
  // simply created; a missing directory shows when the new file is. A link
  // standing as the memo's own name is opened as the link and refused: the
  // move would replace the link, but the save must not seem to have written
  // what it points at.
  s.target = file_of(FILE_OP(INVALID_HANDLE_VALUE,
                             ::CreateFileA(s.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!s.target.is_open()) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) throw_create(s.full, code);
  } else {
    HANDLE target = handle_of(s.target);
    if (::GetFileType(target) != FILE_TYPE_DISK) throw_create(s.full, ERROR_INVALID_NAME);
    if (is_link(target)) throw_create(s.full, ERROR_CANT_RESOLVE_FILENAME);
    // Windows refuses to write a read-only file to everyone; Wine lets a
    // process running as root through, so the attribute is checked here.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!FILE_OP(FALSE, ::GetFileInformationByHandle(target, &info))) throw_create(s.full, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) throw_create(s.full, ERROR_ACCESS_DENIED);
    // A file with a second name may be one elsewhere: it is not replaced.
    if (info.nNumberOfLinks > 1) throw_create(s.full, ERROR_TOO_MANY_LINKS);
  }
  const std::size_t slash = s.path.find_last_of("\\/");
  s.temp_file = detail::create_temp_file(s.full, s.path.substr(0, slash + 1),
                                         std::string_view(s.path).substr(slash + 1), s.temp);
}

void FileReplacement::commit(const std::function<void()>& last_check) {
  State& s = *state_;
  // The contents must be on disk before the name points at them, or a crash
  // could leave an empty memo where the old one stood.
  if (!FILE_OP(FALSE, ::FlushFileBuffers(handle_of(s.temp_file)))) throw base::WriteError();
  // The handle is gone even when closing it reports a failure, so that the
  // new file can be removed.
  const bool closed = s.temp_file.close();
  if (!FILE_OP(false, closed)) throw base::WriteError();
  // The last moment at which the caller can still call the save off, with
  // the target held yet: what it throws leaves the target as it was, and
  // the destructor removes the new file.
  if (last_check) last_check();
  // A move cannot replace a file that has any handle open, our own included:
  // even a hold opened with DELETE access and FILE_SHARE_DELETE makes it fail
  // with access denied (NTFS without POSIX rename semantics, and Wine). So
  // the hold on the target ends here. A reader or a save that takes the
  // target in between makes the move fail, and this save then fails as if
  // it had come second, leaving the target as it was.
  s.target.close();
  if (!FILE_OP(FALSE, ::MoveFileExA(s.temp.c_str(), s.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
    throw_create(s.full, ::GetLastError());
  }
  s.committed = true;
}

}  // namespace host
