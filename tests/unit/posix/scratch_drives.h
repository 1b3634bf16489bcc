// A scratch drive for tests that touch files on the POSIX host: drive C: is
// a directory of a fresh drives' root while the test runs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/host.h"

namespace test {

// A fresh directory that stands for the drives: drive C: is its
// subdirectory c. drives() is what the host is handed to find names there;
// the directory and everything in it go with the object.
class ScratchDrives {
 public:
  ScratchDrives() : root_(make_root()), drives_(root_.string()) {
    std::filesystem::create_directory(root_ / "c");
  }
  ~ScratchDrives() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchDrives(const ScratchDrives&) = delete;
  ScratchDrives& operator=(const ScratchDrives&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const host::Drives& drives() const { return drives_; }

  // The host path of a file on drive C:, given below the drive with "/".
  std::filesystem::path c(std::string_view below = {}) const {
    return below.empty() ? root_ / "c" : root_ / "c" / below;
  }

 private:
  static std::filesystem::path make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-unit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  std::filesystem::path root_;
  host::Drives drives_;
};

}  // namespace test
