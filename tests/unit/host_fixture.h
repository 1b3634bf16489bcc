// The scratch files the host tests start from, and what differs between the
// hosts in what those tests expect: where the files lie, how the program is
// given their names, and how each system words a failure. posix/ and
// windows/ each implement it; host_files_test.cpp runs on both.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"
#include "test_support.h"

namespace test {

// Which hosts a row of a table means something on; a row for one host only
// says why in a comment beside it.
enum class Hosts { both, posix, windows };

#ifdef _WIN32
inline constexpr bool kPosixHost = false;
#else
inline constexpr bool kPosixHost = true;
#endif

inline bool runs_here(Hosts hosts) {
  return hosts == Hosts::both || (hosts == Hosts::posix) == kPosixHost;
}

// A failure, as each system words it at the end of a message.
enum class Why {
  missing_file,       // ENOENT; ERROR_FILE_NOT_FOUND
  missing_directory,  // ENOENT; ERROR_PATH_NOT_FOUND
  not_a_directory,    // ENOTDIR; ERROR_PATH_NOT_FOUND
  is_directory,       // EISDIR; ERROR_ACCESS_DENIED
  read_only,          // EACCES; ERROR_ACCESS_DENIED
  invalid_name,       // EINVAL; ERROR_INVALID_NAME
  wildcard,           // no file bears the name (ENOENT); the name is invalid (ERROR_INVALID_NAME)
  held,               // the file is held by another (EWOULDBLOCK; ERROR_SHARING_VIOLATION)
  link,               // a link as the file's own name (ELOOP; ERROR_CANT_RESOLVE_FILENAME)
};

// The system's text for a failure, cut as every message is.
std::string reason(Why why);

// The system's text for a fault a test injects, named by its errno value.
std::string fault_reason(int error);

// A fresh scratch directory holding:
//   Memos\7890.rtf  "old memo\r\n"
//   dir\            (a directory)
//   file.txt        "file"
//   x.txt           "x"
//   ro.txt          "read-only", read-only
// and, on POSIX, the FIFO "fifo". It goes, with everything in it, with the
// object.
class HostFiles {
 public:
  HostFiles();
  ~HostFiles();
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;

  // The name the program is given for something in the scratch directory
  // (`below` written with backslashes; empty: the directory itself, with a
  // final separator): C:\Memos\7890.rtf on POSIX, where drive C: is the
  // scratch directory, and C:\zorvan-unit-<process>-<n>\Memos\7890.rtf on
  // Windows.
  std::string name(std::string_view below = {}) const;

  // The directory's name without a final separator: "C:" on POSIX.
  const std::string& root() const { return root_; }

  // Where that lies, for the test's own reads and writes.
  std::filesystem::path path(std::string_view below = {}) const;

  // What the host is handed to find those names: on POSIX, drive C: is the
  // scratch directory; on Windows, the drives are the system's own.
  const host::Drives& drives() const;

 private:
  // The files above, once the scratch directory is there.
  void create_files() const;

  struct Host;
  std::unique_ptr<Host> host_;
  std::string root_;
};

// Makes a file read-only, as each host has it.
void make_read_only(const std::filesystem::path& path);

inline void HostFiles::create_files() const {
  std::filesystem::create_directories(path("Memos"));
  write_file(path("Memos\\7890.rtf"), "old memo\r\n");
  std::filesystem::create_directory(path("dir"));
  write_file(path("file.txt"), "file");
  write_file(path("x.txt"), "x");
  write_file(path("ro.txt"), "read-only");
  make_read_only(path("ro.txt"));
}

// Every file and directory below `root` with its bytes (links and other
// things by their kind), to show that an operation created, changed or
// removed nothing.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();
    if (entry.is_symlink()) {
      files[name] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_regular_file()) {
      files[name] = read_file(entry.path());
    } else {
      files[name] = entry.is_directory() ? "<dir>" : "<other>";
    }
  }
  return files;
}

inline std::string visible(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += "\n   " + name + " " + visible(bytes);
  return out;
}

// The names in a directory that begin with a full stop and end in ".tmp":
// new files of saves, left behind.
inline std::set<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::set<std::string> temps;
  for (const std::string& name : names_in(dir)) {
    if (name.front() == '.' && name.ends_with(".tmp")) temps.insert(name);
  }
  return temps;
}

// The whole of a file open for reading.
inline std::string read_all(const host::InputFile& file) {
  std::string bytes;
  for (std::string_view piece = file.read(0); !piece.empty(); piece = file.read(bytes.size())) bytes += piece;
  return bytes;
}

// Replaces a file's contents in one step, as a save does.
inline void save(const host::Drives& drives, std::string_view name, std::string_view bytes) {
  host::FileReplacement file(drives, name);
  file.write(bytes);
  file.commit();
}

// This process's number, as the system shows it.
int process_id();

// Sets a file's last-write time `seconds_ago` into the past, not following
// a link.
void age(const std::filesystem::path& path, int seconds_ago);

}  // namespace test
