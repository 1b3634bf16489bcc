// A text source's whole text, and its lines, held in memory: what the tests
// compare. The program itself only ever streams a text (write_text), so
// these live here, built on that.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "textfile/text_source.h"

namespace tests {

// The text of `list`, every line followed by CR LF. Throws as write_text().
inline std::string text_of(const textfile::TextSource& list) {
  std::string text;
  list.write_text([&text](std::string_view piece) { text += piece; });
  return text;
}

// The lines of `list`, without their breaks. Throws as write_text().
inline std::vector<std::string> lines_of(const textfile::TextSource& list) {
  std::vector<std::string> lines;
  const std::string all = text_of(list);
  for (std::size_t start = 0; start < all.size();) {
    std::size_t stop = all.find("\r\n", start);
    if (stop == std::string::npos) stop = all.size();  // never for a joined text; no endless loop if it were
    lines.push_back(all.substr(start, stop - start));
    start = stop + 2;
  }
  return lines;
}

}  // namespace tests
