// What the proof tests share: the program under test started as a web
// server starts it (through tests/support/launch.h), the environment of a
// CGI request, scratch directories and small file helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/launch.h"

namespace proof {

// The sanitizer's allocator copies on every reallocation (old and new
// buffer both held while it does) and adds its shadow memory, so a growing
// buffer costs up to about two and a half times its size there (measured:
// 2.2): memory bounds are this many times the plain build's.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kGrowthFactor = 3;
#else
inline constexpr long kGrowthFactor = 1;
#endif

// What the program itself takes before its first request, beside what it
// holds for requests: the sanitizer's run time and shadow memory take about
// 18 MB there (measured).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kProgramKib = 24 * 1024;
#else
inline constexpr long kProgramKib = 2 * 1024;
#endif

// `env` with the sanitizer's quarantine, which would keep every freed
// buffer, turned off (the same `env` in a plain build).
std::vector<std::string> without_quarantine(std::vector<std::string> env);

// The program under test, as given on the command line.
const std::string& program();

// The program as a CGI run: `env` its whole environment, `in` and `out` its
// standard input and output, standard error captured. A test that holds no
// copy of a large body gives it as a file: a child's peak memory counts the
// most the test process itself has held.
launch::Command cgi(std::vector<std::string> env, launch::Input in, launch::Output out = launch::capture());

// The environment of a POST to `path_info` with a body of `length` bytes,
// drives under `drives`; SERVER_PROTOCOL only when `protocol` is not empty.
std::vector<std::string> cgi_env(std::string_view path_info, std::string_view content_length,
                                 const std::string& drives, std::string_view protocol = {});

// Every byte but letters and digits as %XX.
std::string form_encode(std::string_view text);

// A fresh directory, removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

// CR, LF, NUL and other control bytes made visible; long texts shortened.
std::string visible(std::string_view bytes, std::size_t limit = 300);

}  // namespace proof
