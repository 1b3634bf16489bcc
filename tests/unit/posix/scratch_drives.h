// A scratch drive for tests that touch files on the POSIX host: drive C: is
// a fresh directory that $ZORVAN_DRIVES points at while the test runs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test {

// A fresh directory that stands for the drives: drive C: is its
// subdirectory c. $ZORVAN_DRIVES points at it while the object lives; the
// directory and everything in it go with the object.
class ScratchDrives {
 public:
  ScratchDrives() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-unit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (const char* old = std::getenv("ZORVAN_DRIVES")) old_ = old;
    ::setenv("ZORVAN_DRIVES", root_.c_str(), 1);
    std::filesystem::create_directory(root_ / "c");
  }
  ~ScratchDrives() {
    if (old_) {
      ::setenv("ZORVAN_DRIVES", old_->c_str(), 1);
    } else {
      ::unsetenv("ZORVAN_DRIVES");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchDrives(const ScratchDrives&) = delete;
  ScratchDrives& operator=(const ScratchDrives&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The host path of a file on drive C:, given below the drive with "/".
  std::filesystem::path c(std::string_view below = {}) const {
    return below.empty() ? root_ / "c" : root_ / "c" / below;
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

}  // namespace test
