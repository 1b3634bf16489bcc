// Running the built program as the web server would, with its standard
// streams set up for a test: bytes or a file or nothing on standard input,
// standard output captured, closed, sent to a file such as /dev/full, or to
// a pipe whose reader leaves early. Every run is bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// `env` with the sanitizer's quarantine, which would keep every freed
// buffer, turned off (the same `env` in a plain build).
std::vector<std::string> without_quarantine(std::vector<std::string> env);

// The program under test, as given on the command line.
const std::string& program();

// Starts the program with `env` ("NAME=value" strings) and the given
// descriptors as its standard input, output and error (-1: left closed).
// The child gets the default action for SIGPIPE, as from a web server that
// sets none. Returns its process id.
pid_t spawn(const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd);

struct Streams {
  enum class In { bytes, closed, file } in = In::bytes;
  std::string input;  // In::bytes: written to a pipe, which is then closed; In::file: the file read
  enum class Out { capture, closed, file, reader_leaves } out = Out::capture;
  std::string out_file;             // Out::file: the file to write to
  std::size_t read_before_leaving = 0;  // Out::reader_leaves: bytes read first
};

// Standard input fed with `bytes`, standard output captured.
inline Streams with_input(std::string bytes) {
  Streams s;
  s.input = std::move(bytes);
  return s;
}

// Standard input read from the file `path`, standard output captured. The
// test then holds no copy of a large body: a child's peak memory counts
// what the parent held when it was forked.
inline Streams with_input_file(std::string path) {
  Streams s;
  s.in = Streams::In::file;
  s.input = std::move(path);
  return s;
}

struct Outcome {
  std::string output;
  std::string error;
  bool exited = false;  // ended by exit() rather than a signal
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;  // still running at the deadline, and killed
  long max_rss_kb = 0;     // the most memory the process held, in KiB
};

Outcome run(const std::vector<std::string>& env, const Streams& streams,
            std::chrono::milliseconds limit = std::chrono::seconds(20));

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

// The host's text for an error code as the program shows it: strerror()
// without trailing blanks and full stops.
std::string system_text(int code);

}  // namespace proof
