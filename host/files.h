// The state behind host.h's InputFile and FileReplacement, the same on
// every host: host.cpp reads and saves with it, and each system's files_*
// fill it in. Inside host/ only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/host.h"
#include "host/system.h"

namespace host {

// The file an InputFile reads and what it keeps of it, the same on every
// host: the size as the file was opened, and a buffer that holds the last
// piece read (the whole file, when it came in one).
struct InputFile::State {
  detail::File file;
  std::uint64_t size = 0;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::uint64_t buffer_offset = 0;
  std::size_t buffer_length = 0;
};

// A save in progress, the same on every host but for what each keeps
// besides (`Own`: on POSIX what the new file takes over from the target and
// the signal mask to restore). Each host builds it and ends it.
struct FileReplacement::State {
  std::string full;        // the target's absolute name, for messages
  std::string path;        // the target's name as the system opens it
  std::string temp;        // the new file's name, once it is created
  detail::File target;     // the target, held against readers and other saves
  detail::File temp_file;  // the new file, while it is written
  bool committed = false;
  struct Own;
  std::unique_ptr<Own> own;

  State();
  ~State();
};

}  // namespace host
