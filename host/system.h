// What each system's files give the host code both hosts share, and what
// the shared code gives them back. host.cpp and places.cpp are written
// against this; errors_*, names_* and files_* (posix, win32) implement the
// system's side, posix.h and win32.h hold what each system's files share,
// and files.h the state behind an open file and a save. It stands below
// host.h: it speaks of handles and codes, not of the program's interface.
// Inside host/ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {
class Drives;
}  // namespace host

namespace host::detail {

// ---------------------------------------------------------------- errors

// A system error code: errno on POSIX, a Win32 error on Windows.
using Code = int;

// The code of the last failed system call.
Code last_error() noexcept;

// The system's text for `code`, cut as every message is (trimmed_reason).
std::string system_text(Code code);

// Whether `code` says that the file, or a directory on its way, is missing.
bool means_not_found(Code code) noexcept;

// Whether `code` says that a file of that name exists already.
bool means_exists(Code code) noexcept;

// The host's code for a denied access.
Code access_denied_code() noexcept;

// OpenError and CreateError for the absolute name `full`.
[[noreturn]] void throw_open(std::string_view full, Code code);
[[noreturn]] void throw_create(std::string_view full, Code code);

// ---------------------------------------------------------------- faults

// Counts a file operation and answers whether a test made it fail; the
// error is then set as the system would set it (set_fault_error). Always
// false outside test builds.
bool fault_injected() noexcept;

// Sets the last error to the host's code for errno value `error`.
void set_fault_error(int error) noexcept;

// Whether a test has switched the program's own name checks off (the seam
// in faults.h); always false outside test builds.
bool own_checks_skipped() noexcept;

// A file operation a test may make fail: `failed` is what the call returns
// when it fails.
#ifdef ZORVAN_FAULTS
#define FILE_OP(failed, call) (::host::detail::fault_injected() ? (failed) : (call))
#else
#define FILE_OP(failed, call) (call)
#endif

// ---------------------------------------------------------------- names

// Whether the host compares file names without regard to ASCII case.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// Whether `name`, whose absolute form is `full`, can name no file: it holds
// a NUL byte, which would cut it short in a system call, or its absolute
// form keeps a "." or "..", which would leave the place it seems to name.
bool unusable_name(std::string_view name, std::string_view full) noexcept;

// Where `name` lies on this host, as an absolute name: on POSIX the path
// on disk (a drive name under the root of `drives`), on Windows the absolute form
// the system opens. Nothing for a name that lies nowhere: one holding a NUL
// byte, or a "." or ".." in its absolute form, or a UNC name on POSIX.
std::optional<std::string> place_of(const Drives& drives, std::string_view name);

// Whether two components of such places name the same entry: exactly on
// POSIX, without regard to ASCII case on Windows.
bool same_component(std::string_view a, std::string_view b) noexcept;

// Whether a file (not a directory) of a name that passed file_exists()'s own
// checks exists.
bool file_exists_on_disk(const Drives& drives, std::string_view name);

// ---------------------------------------------------------------- files

// An open file of the host's: a descriptor on POSIX, a HANDLE on Windows,
// both held as an integer; -1 is none. Move-only; the destructor closes it.
class File {
 public:
  File() noexcept = default;
  explicit File(std::intptr_t handle) noexcept : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  ~File() { close(); }

  bool is_open() const noexcept { return handle_ != -1; }
  std::intptr_t handle() const noexcept { return handle_; }
  std::intptr_t release() noexcept { return std::exchange(handle_, -1); }

  // Closes the file; true when the system reports no failure (or none was
  // open). The file is closed in either case.
  bool close() noexcept;

  // Reads up to `size` bytes at byte `offset`. Returns 0 at the end of the
  // file; throws ReadError when it cannot be read.
  std::size_t read_at(char* buffer, std::size_t size, std::uint64_t offset) const;

  // Writes all of `bytes`. Throws WriteError when the disk is full (a short
  // write) or the write fails.
  void write_all(std::string_view bytes) const;

 private:
  std::intptr_t handle_ = -1;
};

// ---------------------------------------------------------------- saving

// The new file of a save lies beside its target as
// ".<name>.<random>.tmp"; one older than kStaleAfterSeconds is taken for the
// leftover of a process ended outright, as a save in progress writes its
// file at once and in full.
inline constexpr std::int64_t kStaleAfterSeconds = 60 * 60;

// Fills `bytes` with random bytes from the system. Returns false, with the
// last error set, when the system has none to give.
bool random_bytes(unsigned char* bytes, std::size_t size) noexcept;

// Creates a new file of that name, exclusively (never through a link),
// readable by its owner alone and held with no sharing. Returns a file that
// is not open, with the last error set, when it cannot.
File create_exclusive(const std::string& name);

// Removes the plain files in `directory` (ending in a separator) whose names
// are those of new files of saves (`prefix` from names::temp_name_prefix)
// and that are older than kStaleAfterSeconds. A failure only leaves such a
// file for the next save.
void remove_stale_temps(const std::string& directory, std::string_view prefix) noexcept;

// Creates the new file of a save of `target_name` (whose directory part,
// ending in a separator, is `directory`): removes stale ones first, then
// draws random names until one is free. Throws CreateError for `full`.
File create_temp_file(std::string_view full, const std::string& directory, std::string_view target_name,
                      std::string& temp_name);

}  // namespace host::detail
