// Fuzz target: a whole request served in-process by the program's web
// module, its environment and body drawn from the input, its drives in a
// scratch directory. Nothing crashes; an answer with a header block has a
// Content-Length that matches its content; no file or directory appears
// outside the places a memo may go, no temporary file is left, and no
// stored file changes unless a setmemo answers success, which changes
// exactly one memo to exactly the text sent; a setmemo whose body came short
// of its content length answers "Stream read error".
//
// Input: one selector byte, then the raw path info, the query string and
// CONTENT_LENGTH, each ended by a NUL, then the body.
//   selector bits 0-1: /getmemo, /setmemo, /balancete, or the raw path info
//   bit 2: SERVER_PROTOCOL set; bit 3: the length under HTTP_CONTENT_LENGTH
//   bits 4-5: GET, POST, HEAD or no method; bits 6-7: the body arrives in
//   reads of 1, 7, 4096 bytes or all at once.
// An empty CONTENT_LENGTH piece stands for the body's own length.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/actions.h"
#include "cgi/application.h"
#include "host/host.h"
#include "host/names.h"
#include "memo/memo.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

class MapEnvironment final : public cgi::Environment {
 public:
  std::map<std::string, std::string, std::less<>> values;
  std::string_view get(std::string_view name) const override {
    auto it = values.find(name);
    return it == values.end() ? std::string_view() : std::string_view(it->second);
  }
};

class PieceInput final : public cgi::Input {
 public:
  PieceInput(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  std::size_t read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), step_, bytes_.size()});
    if (n == 0) return 0;
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

class StringOutput final : public cgi::Output {
 public:
  std::string bytes;
  void write(std::string_view piece) override { bytes += piece; }
};

// ---------------------------------------------------------------- scratch

struct Entry {
  bool directory = false;
  ino_t inode = 0;
  std::string bytes;
};

fs::path fence;        // holds everything; nothing may appear in it but below drives/ and work/
fs::path drives;       // the drives' root
fs::path work;         // the current directory
std::map<std::string, Entry> baseline;

// The module as the program makes it, on the scratch drives, with memos in
// any directory.
host::Drives drives_of_host;
const memo::AllowedDirectories kAnyDirectory;
std::unique_ptr<cgi::WebModule> make_module() {
  return std::make_unique<app::Actions>(drives_of_host, kAnyDirectory);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, Entry> snapshot() {
  std::map<std::string, Entry> tree;
  for (auto it = fs::recursive_directory_iterator(fence); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Entry e;
    e.directory = S_ISDIR(st.st_mode);
    e.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) e.bytes = read_file(it->path());
    tree[it->path().string()] = std::move(e);
  }
  return tree;
}

void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

bool is_below(const std::string& path, const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

void remove_fence() {
  std::error_code ignored;
  fs::remove_all(fence, ignored);
}

// Whether a save could write a file where the host resolves names against
// its own tree rather than the scratch drives: an absolute host name (the
// empty path gives "\.rtf"), or a relative one that climbs. Such saves are
// not run.
bool may_leave_scratch(std::string_view name) {
  if (host::names::kind_of(name) != host::names::Kind::host) return false;
  if (name.empty() || host::names::is_separator(name.front())) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || host::names::is_separator(name[i]) || name[i] == '\0') {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// The content of an answer: after the header block when there is one.
// Checks that the block is whole and that Content-Length tells the size.
std::string_view content_of(std::string_view input, std::string_view output, bool with_header) {
  if (!with_header) return output;
  fuzz::expect(output.substr(0, 8) == "Status: ", "an answer begins with its status line", input, output);
  std::size_t end = output.find("\r\n\r\n");
  fuzz::expect(end != std::string_view::npos, "an answer has a whole header block", input, output);
  const std::string_view header = output.substr(0, end + 2);
  const std::string_view content = output.substr(end + 4);
  std::size_t at = header.find("\r\nContent-Length: ");
  if (at == std::string_view::npos) {
    fuzz::expect(content.empty(), "no Content-Length only for an empty content", input, output);
  } else {
    at += 18;
    std::string_view length = header.substr(at, header.find("\r\n", at) - at);
    fuzz::expect_equal("Content-Length tells the content's size", input, length, std::to_string(content.size()));
  }
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = "/dev/shm";
  std::string pattern = (::access(shm, W_OK) == 0 ? std::string(shm) : std::string("/tmp")) +
                        "/zorvan-fuzz-request-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fence = pattern;
  std::atexit(remove_fence);
  drives = fence / "p" / "q" / "drives";
  work = fence / "p" / "q" / "work";
  put(drives / "c/Memos/7890.rtf", "old memo\r\nsecond line\r\n");
  put(drives / "c/Memos/.rtf", "memo without digits\r\n");
  fs::create_directories(drives / "c/Memos/sub");
  fs::create_directories(drives / "c/Memos/5.rtf");  // a directory named like a memo
  put(drives / "c/Zorvan/Zorvan.Net/Balancetes/2024/L0112T1.xml", "<balancete/>\r\n");
  put(drives / "c/Zorvan/Zorvan.Net/Balancetes/2024/empty.xml", "");
  put(drives / "c/Zorvan/Zorvan.Net/outside.xml", "<outside/>\r\n");  // bait: never answered
  fs::create_directories(drives / "d");
  put(work / "memos/1.rtf", "relative memo\r\n");
  put(fence / "p" / "sentinel.txt", "sentinel\r\n");
  drives_of_host = host::Drives(drives.string());
  if (::chdir(work.c_str()) != 0) std::abort();
  baseline = snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned selector = data[0];
  std::vector<std::string_view> piece = fuzz::split(input.substr(1), '\0', 4);
  piece.resize(4);
  const std::string_view body = piece[3];

  MapEnvironment env;
  static const char* const kPaths[] = {"/getmemo", "/setmemo", "/balancete"};
  env.values["PATH_INFO"] = (selector & 3) == 3 ? std::string(piece[0]) : kPaths[selector & 3];
  env.values["QUERY_STRING"] = piece[1];
  if (selector & 4) env.values["SERVER_PROTOCOL"] = "HTTP/1.1";
  env.values[(selector & 8) ? "HTTP_CONTENT_LENGTH" : "CONTENT_LENGTH"] =
      piece[2].empty() ? std::to_string(body.size()) : std::string(piece[2]);
  static const char* const kMethods[] = {"GET", "POST", "HEAD", ""};
  env.values["REQUEST_METHOD"] = kMethods[(selector >> 4) & 3];
  static const std::size_t kSteps[] = {1, 7, 4096, SIZE_MAX};
  const std::size_t step = kSteps[(selector >> 6) & 3];

  // What the memo actions will read, from a request of their own.
  std::string memo_name, memo_text;
  bool fields_decode = true;
  {
    PieceInput guard_input(body, SIZE_MAX);
    cgi::Request guard(env, guard_input);
    try {
      memo_name = memo::memo_file_name(guard.content_field("path"), guard.content_field("cnpj"));
      memo_text = fuzz::reference_text(guard.content_field("memo"));
    } catch (const cgi::DecodeError&) {
      fields_decode = false;
    }
  }
  const std::string& path_info = env.values["PATH_INFO"];
  int action = -1;
  for (int i = 0; i < 3 && action < 0; ++i) {
    if (cgi::path_matches(kPaths[i], path_info)) action = i;
  }
  // Only a save writes; one that could write outside the scratch is not run.
  if (action == 1 && fields_decode && may_leave_scratch(memo_name)) return 0;

  PieceInput request_input(body, step);
  StringOutput output;
  cgi::handle_request(env, request_input, output, make_module);
  const bool with_header = env.values.count("SERVER_PROTOCOL") != 0;
  if (action < 0) fuzz::expect(output.bytes.empty(), "no action, no answer", input, output.bytes);
  const std::string_view content = action < 0 ? std::string_view() : content_of(input, output.bytes, with_header);
  const bool saved = action == 1 && content == memo::kSavedMessage;
  if (action == 1) {
    // A body that ended before its content length is never stored.
    const std::int32_t length = cgi::content_length_of(env);
    if (length > 0 && body.size() < static_cast<std::size_t>(length)) {
      fuzz::expect_equal("a setmemo whose body came short stores nothing", input, content, "Stream read error");
    }
  }
  if (action == 2) {
    // The answer may quote the name sent, never the bait file's text.
    fuzz::expect(content != "<outside/>\r\n", "no file outside the balance-sheet root is answered", input, content);
  }
  if (action == 0 || action == 1) {
    // A failure to open or create the memo names its file in full, a NUL
    // in the name included.
    const std::string verb = action == 0 ? "Cannot open file \"" : "Cannot create file \"";
    if (content.substr(0, verb.size()) == verb) {
      fuzz::expect(fields_decode, "a file is named only when the fields decode", input, content);
      const std::string named = verb + host::full_name(memo_name) + "\". ";
      fuzz::expect_equal("the message names the memo file in full", input, content.substr(0, named.size()), named);
    }
  }

  // The files: nothing new outside the memo places, no directory made or
  // removed, no temporary file, and a change only for a memo saved.
  std::map<std::string, Entry> now = snapshot();
  std::vector<std::string> changed;
  for (const auto& [path, entry] : now) {
    auto before = baseline.find(path);
    if (before == baseline.end()) {
      fuzz::expect(!entry.directory, "no directory is made", input, path);
      fuzz::expect(is_below(path, drives) || is_below(path, work), "no file appears outside the memo places", input,
                   path);
      fuzz::expect(path.size() >= 4 && path.compare(path.size() - 4, 4, ".rtf") == 0,
                   "only memo files appear (no temporary file is left)", input, path);
      changed.push_back(path);
    } else if (!entry.directory && (entry.inode != before->second.inode || entry.bytes != before->second.bytes)) {
      changed.push_back(path);
    }
  }
  for (const auto& [path, entry] : baseline) {
    fuzz::expect(now.count(path) != 0, "no file or directory is removed", input, path);
  }
  if (saved) {
    fuzz::expect_equal("a saved memo changes exactly one file", input, std::to_string(changed.size()), "1");
    fuzz::expect(changed[0].compare(changed[0].size() - 4, 4, ".rtf") == 0, "a save writes a memo file", input,
                 changed[0]);
    fuzz::expect_equal("the saved memo is the text sent", input, now[changed[0]].bytes, memo_text);
  } else {
    fuzz::expect(changed.empty(), "no file changes unless a memo is saved", input,
                 changed.empty() ? "" : changed.front());
  }

  // Back to the starting tree, so that every input meets the same files.
  for (const std::string& path : changed) {
    auto before = baseline.find(path);
    if (before == baseline.end()) {
      fs::remove(path);
    } else {
      put(path, before->second.bytes);
      struct stat st {};
      ::lstat(path.c_str(), &st);
      before->second.inode = st.st_ino;
    }
  }
  return 0;
}
