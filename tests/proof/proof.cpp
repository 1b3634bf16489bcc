// What the proof tests share: the program as a CGI run, scratch
// directories and file helpers.

#include "tests/proof/proof.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/visible.h"

namespace proof {

namespace {

// Appends strerror(errno) to `what`, so it must be called right after the failing call, before
// anything else can change errno.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// The child's argv is only the program path, and `env` replaces its whole environment rather than
// adding to the test's own.
launch::Command cgi(std::vector<std::string> env, launch::Input in, launch::Output out) {
  return {.argv = {program()}, .env = std::move(env), .in = std::move(in), .out = std::move(out), .err = launch::capture()};
}

std::vector<std::string> cgi_env(std::string_view path_info, std::string_view content_length,
                                 const std::string& drives, std::string_view protocol) {
  // CONTENT_LENGTH is passed through as text, unchecked, so a test can give an empty or huge
  // value.
  std::vector<std::string> env = {
      "PATH_INFO=" + std::string(path_info),
      "REQUEST_METHOD=POST",
      "CONTENT_LENGTH=" + std::string(content_length),
      "ZORVAN_DRIVES=" + drives,
  };
  if (!protocol.empty()) env.push_back("SERVER_PROTOCOL=" + std::string(protocol));
  // A sanitizer build reports into standard error, where the test sees it.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

std::string form_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Space becomes "%20", not "+"; for example "a\r" encodes to "a%0D".
  for (char ch : text) {
    // The unsigned cast keeps bytes above 127 non-negative, so c >> 4 indexes 8 to F of `hex`.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; an empty TMPDIR counts as
  // unset.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorvan-proof-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A marker text instead of a throw, so a failing comparison prints a readable message.
  if (!in) return "(no file " + path + ")";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  // Throws if `path` does not exist; sorting makes the result comparable with a fixed list.
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string visible(std::string_view bytes, std::size_t limit) { return tests::visible(bytes, limit); }

std::vector<std::string> without_quarantine(std::vector<std::string> env) {
#if defined(__SANITIZE_ADDRESS__)
  for (std::string& e : env) {
    // Extends only the first ASAN_OPTIONS entry, since options are joined with ':'; a new entry is
    // added when none exists.
    if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
      e += ":quarantine_size_mb=0";
      return env;
    }
  }
  env.push_back("ASAN_OPTIONS=quarantine_size_mb=0");
#endif
  return env;
}

}  // namespace proof
