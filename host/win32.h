// What the Windows host files share with each other: the system's handles
// as the host holds its files, the standard handles, and the absolute form
// of a name the system calls are given. Inside host/ only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "host/files.h"
#include "host/host.h"

namespace host::detail {

inline constexpr DWORD kMaxTransfer = 1u << 30;  // one ReadFile or WriteFile at most

inline bool usable(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

inline HANDLE standard_handle(DWORD which) noexcept { return ::GetStdHandle(which); }

// The host's handles as every host holds its files: -1 for none.
inline File file_of(HANDLE h) noexcept { return File(usable(h) ? reinterpret_cast<std::intptr_t>(h) : -1); }
inline HANDLE handle_of(const File& file) noexcept { return reinterpret_cast<HANDLE>(file.handle()); }

// A name resolved for the system: its absolute form for messages and for
// the system calls, or the error that stands for a name no file can bear.
struct DiskName {
  std::string full;
  DWORD error = 0;
};

DiskName resolve(const Drives& drives, std::string_view name);

}  // namespace host::detail
