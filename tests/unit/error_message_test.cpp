// Failure messages reach the caller whole: a file name in a message may hold
// a NUL byte (path=C:\Memos\7890.rtf%00), and the answer shows the name in
// full rather than stopping at the NUL, as what() would.

#include <gtest/gtest.h>

#include <string>

#include "host/error.h"
#include "memo/memo.h"

using namespace std::string_literals;

namespace {

std::string visible(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') out += "\\0";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

TEST(ErrorMessage, a_nul_in_the_memo_name_is_shown_whole) {
  struct Case {
    const char* what;
    void (*run)(const std::string& path);
    std::string want;
  };
  const Case cases[] = {
      {"getmemo", [](const std::string& path) { memo::get(path, "1"); },
       "Cannot open file \"C:\\Memos\\7890.rtf\0\\1.rtf\". Invalid argument"s},
      {"setmemo", [](const std::string& path) { memo::set(path, "1", "evil"); },
       "Cannot create file \"C:\\Memos\\7890.rtf\0\\1.rtf\". Invalid argument"s},
  };
  const std::string path = "C:\\Memos\\7890.rtf\0"s;
  for (const Case& c : cases) {
    std::string have = "(no failure)";
    try {
      c.run(path);
    } catch (const std::exception& e) {
      have = host::message_of(e);
    }
    EXPECT_EQ(have, c.want) << c.what << "\n  input: " << visible(path) << "\n  have:  " << visible(have)
                            << "\n  want:  " << visible(c.want);
  }
}

}  // namespace
