// The runner's matching of system reasons, which natively runs only in its
// POSIX form: on another host any one-line reason must match, and nothing
// else may.

#include <cerrno>
#include <cstring>
#include <string>

#include "runner.h"

namespace blackbox {
namespace {

// One check: the host the program ran on, the bytes it wrote, and whether matches() must accept
// them.
struct MatchCase {
  Host host;
  std::string have;
  bool matches;
};

TEST(Runner, system_reason_matches_per_host) {
  // The pattern is the fixed open message followed by a reason hole for ENOENT: on posix only
  // strerror(ENOENT) fills it, with nothing after it.
  const Pattern want = open_failure("C:\\Memos\\1.rtf", ENOENT);
  // Only the text after ". " may differ between hosts, so the last case, naming 2.rtf, fails even
  // though its reason is valid.
  const std::string fixed = "Cannot open file \"C:\\Memos\\1.rtf\". ";
  const MatchCase cases[] = {
      {Host::posix, fixed + std::strerror(ENOENT), true},
      {Host::posix, fixed + "The system cannot find the file specified", false},
      {Host::posix, fixed + std::strerror(ENOENT) + ".", false},
      {Host::windows, fixed + "The system cannot find the file specified", true},
      {Host::windows, fixed + std::strerror(ENOENT), true},
      {Host::windows, fixed, false},                       // no reason at all
      {Host::windows, fixed + "File not found\r\n", false},  // a reason is one line
      {Host::windows, fixed + "File\nnot found", false},
      {Host::windows, "Cannot open file \"C:\\Memos\\2.rtf\". File not found", false},
  };
  // "/tmp" fills cwd holes, but these patterns have none.
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matches(want, c.have, c.host, "/tmp"), c.matches)
        << "host " << (c.host == Host::windows ? "windows" : "posix") << ", have: " << c.have;
  }
}

TEST(Runner, reason_inside_error_page_is_followed_by_the_page) {
  const Pattern want = error_page(open_failure("C:\\x.xml", EACCES), "/balancete");
  // On windows the hole inside the escaped page takes any non-empty one-line text, "It&#39;s
  // locked" included; the page tail must follow exactly, with nothing after it.
  const std::string head = "<html><body><h1>Internal Application Error</h1>\r\n<p>Cannot open file &quot;C:\\x.xml&quot;. ";
  const std::string tail = "\r\n<p><hr width=\"100%\"><i>/balancete</i></body></html>";
  EXPECT_TRUE(matches(want, head + "Access denied" + tail, Host::windows, "/tmp"));
  EXPECT_TRUE(matches(want, head + "It&#39;s locked" + tail, Host::windows, "/tmp"));
  EXPECT_FALSE(matches(want, head + tail, Host::windows, "/tmp"));
  EXPECT_FALSE(matches(want, head + "Access denied" + tail + "x", Host::windows, "/tmp"));
  // On posix the hole takes only strerror(EACCES).
  EXPECT_TRUE(matches(want, head + std::strerror(EACCES) + tail, Host::posix, "/tmp"));
}

}  // namespace
}  // namespace blackbox
