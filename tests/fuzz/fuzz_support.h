// What the fuzz targets share: a failed property prints the input and what
// was seen against what was wanted, with CR, LF, NUL and other control bytes
// made visible, and then aborts, which libFuzzer records as a finding and the
// seed replay as a failed test; and the scratch drives of the targets that
// read files.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "tests/support/visible.h"

namespace fuzz {

inline std::string visible(std::string_view bytes, std::size_t limit = 400) { return tests::visible(bytes, limit); }

[[noreturn]] inline void fail(const char* property, std::string_view input, std::string_view have,
                              std::string_view want) {
  std::fprintf(stderr, "property failed: %s\n  input: %s\n  have:  %s\n  want:  %s\n", property,
               visible(input).c_str(), visible(have).c_str(), visible(want).c_str());
  std::abort();
}

inline void expect_equal(const char* property, std::string_view input, std::string_view have,
                         std::string_view want) {
  if (have != want) fail(property, input, have, want);
}

inline void expect(bool holds, const char* property, std::string_view input, std::string_view detail = {}) {
  if (!holds) fail(property, input, detail, "");
}

// The input cut at each `separator`, into at most `parts` pieces (the last
// piece keeps the rest, separators included).
inline std::vector<std::string_view> split(std::string_view data, char separator, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    std::size_t at = data.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  out.push_back(data);
  return out;
}

// The lines of a text by the splitting rule, written plainly: the first NUL
// ends the text (so one that begins with NUL has no lines), a line ends at
// CR, LF or CR LF, a final break adds no line.
inline std::vector<std::string> reference_lines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) stop = text.size();
    lines.emplace_back(text.substr(pos, stop - pos));
    if (stop == text.size()) break;
    pos = stop + 1;
    if (text[stop] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

// Every line followed by CR LF.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\r\n");
  return text;
}

// The same as joined(reference_lines(text)), without holding the lines.
inline std::string reference_text(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) stop = text.size();
    out.append(text.substr(pos, stop - pos)).append("\r\n");
    if (stop == text.size()) break;
    pos = stop + 1;
    if (text[stop] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return out;
}

// A file of the scratch drives, made with its directories.
inline void put(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A fresh directory /tmp/zorvan-fuzz-<what>-XXXXXX for the whole run,
// removed when the run ends; its "drives" subdirectory stands for the
// drives (the root of the host::Drives the target hands the host). Returns
// the directory.
inline std::filesystem::path make_scratch_drives(const std::string& what) {
  static std::filesystem::path scratch;
  std::string pattern = "/tmp/zorvan-fuzz-" + what + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  std::filesystem::create_directories(scratch / "drives");
  return scratch;
}

}  // namespace fuzz
