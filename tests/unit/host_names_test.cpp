// File names made absolute, the same on every host: drive names folded as
// Windows folds them, host names against a given directory, UNC names, and
// the names that can never name a file.

#include <string>
#include <string_view>

#include "host/names.h"
#include "test_support.h"

using namespace std::literals;
using test::visible;

TEST(HostNames, full_drive_name_folds_like_windows) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"C:/Memos.//x/../7890.rtf", "C:\\Memos\\7890.rtf"},
      {"C:\\Memos\\7890.rtf", "C:\\Memos\\7890.rtf"},
      {"C:\\Memos", "C:\\Memos"},
      {"C:\\Memos\\", "C:\\Memos\\"},
      {"C:/Memos/", "C:\\Memos\\"},
      {"C:\\\\\\Memos\\/\\x", "C:\\Memos\\x"},
      // The drive letter as given; a name without a separator after the
      // colon is still on that drive.
      {"c:/memos", "c:\\memos"},
      {"z:\\X", "z:\\X"},
      {"C:rel\\x", "C:\\rel\\x"},
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      // "." dropped, ".." takes the component before it, never above the root.
      {"C:\\.", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\a\\..\\..\\..\\b", "C:\\b"},
      {"C:\\a\\.\\b\\.", "C:\\a\\b"},
      {"C:\\a\\b\\..", "C:\\a"},
      {"C:\\a\\b\\..\\", "C:\\a\\"},
      {"C:/a/./../b/", "C:\\b\\"},
      // Inner components lose one trailing full stop, blanks stay.
      {"C:\\Memos.\\x", "C:\\Memos\\x"},
      {"C:\\a..\\x", "C:\\a.\\x"},
      {"C:\\a. \\x", "C:\\a. \\x"},
      {"C:\\ a\\x", "C:\\ a\\x"},
      // The last one loses all its trailing full stops and blanks.
      {"C:\\x.rtf.", "C:\\x.rtf"},
      {"C:\\x.rtf. . ", "C:\\x.rtf"},
      {"C:\\x.rtf  ", "C:\\x.rtf"},
      {"C:\\Memos\\ x", "C:\\Memos\\ x"},
      {"C:\\a\\ ", "C:\\a\\"},
      {"C:\\a\\...", "C:\\a\\"},
      // "..." inside a name becomes "..", which is_invalid() refuses.
      {"C:\\...\\x", "C:\\..\\x"},
      {"C:\\a\\...\\x", "C:\\a\\..\\x"},
      {"C:\\a\\....\\x", "C:\\a\\...\\x"},
      {"C:\\Zorvan\\Zorvan.Net\\Balancetes\\\\.xml", "C:\\Zorvan\\Zorvan.Net\\Balancetes\\.xml"},
      // Other bytes stay as they are.
      {"C:\\x\0y"sv, "C:\\x\0y"sv},
      {"C:\\*\\?.rtf", "C:\\*\\?.rtf"},
      {"C:\\\xE3o\\x", "C:\\\xE3o\\x"},
  };
  for (const Case& c : cases) {
    std::string have = host::names::full_drive_name(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << visible(have) << "\n want "
                            << visible(c.want);
  }
}

TEST(HostNames, full_host_name_resolves_against_current_directory) {
  struct Case {
    std::string_view name;
    std::string_view cwd;
    std::string_view want;
  };
  const Case cases[] = {
      {"/srv/memos/7890.rtf", "/cwd", "/srv/memos/7890.rtf"},
      {"\\srv\\memos\\x", "/cwd", "/srv/memos/x"},
      {"/srv//memos///", "/cwd", "/srv/memos/"},
      {"/", "/cwd", "/"},
      {"memos/x", "/w", "/w/memos/x"},
      {"memos\\x", "/w", "/w/memos/x"},
      {"a/./b/../c", "/w", "/w/a/c"},
      {"../x", "/w/v", "/w/x"},
      {"../../../x", "/w", "/x"},
      {"/../x", "/w", "/x"},
      {".", "/w", "/w"},
      {"x", "/", "/x"},
      // No full stops or blanks are cut from host names.
      {"/srv/memos./x. ", "/cwd", "/srv/memos./x. "},
      {"x...", "/w", "/w/x..."},
      // Not drive names: the first byte is no ASCII letter, or no colon follows.
      {"1:\\x", "/w", "/w/1:/x"},
      {"ab:x", "/w", "/w/ab:x"},
      {"\xE9:x", "/w", "/w/\xE9:x"},
  };
  for (const Case& c : cases) {
    std::string have = host::names::full_host_name(c.name, c.cwd);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << " in " << visible(c.cwd) << "\n have "
                            << visible(have) << "\n want " << visible(c.want);
  }
}

TEST(HostNames, kinds_of_names) {
  using Kind = host::names::Kind;
  struct Case {
    std::string_view name;
    Kind want;
  };
  const Case cases[] = {
      {"C:\\x", Kind::drive},    {"c:", Kind::drive},         {"Z:rel", Kind::drive},   {"C:/x", Kind::drive},
      {"\\\\srv\\s", Kind::unc}, {"//srv/s", Kind::unc},      {"\\/srv", Kind::unc},    {"/\\", Kind::unc},
      {"/srv", Kind::host},      {"\\srv", Kind::host},       {"memos", Kind::host},    {"", Kind::host},
      {"1:\\x", Kind::host},     {"\xC3:\\x", Kind::host},    {"@:\\x", Kind::host},    {"C", Kind::host},
      {" C:\\x", Kind::host},    {"CC:\\x", Kind::host},
  };
  for (const Case& c : cases) {
    Kind have = host::names::kind_of(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << static_cast<int>(have) << "\n want "
                            << static_cast<int>(c.want);
  }
}

TEST(HostNames, invalid_names_hold_nul_or_dot_components) {
  struct Case {
    std::string_view full_name;
    bool want;
  };
  const Case cases[] = {
      {"C:\\Memos\\7890.rtf", false},
      {"C:\\", false},
      {"/srv/x", false},
      {"C:\\...x\\x..", false},
      {"C:\\.x\\x.", false},
      {"C:\\.. \\x", false},
      {"C:\\..\\x", true},
      {"C:\\.\\x", true},
      {"C:\\x\\..", true},
      {"C:\\x\\.", true},
      {"/a/../b", true},
      {"/a/./b", true},
      {"C:\\x\0y"sv, true},
      {"\0"sv, true},
      {"C:\\x.rtf\0"sv, true},
  };
  for (const Case& c : cases) {
    bool have = host::names::is_invalid(c.full_name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.full_name) << "\n have " << have << "\n want " << c.want;
  }
}

TEST(HostNames, full_unc_name_keeps_two_backslashes) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"\\\\server\\share\\x.rtf", "\\\\server\\share\\x.rtf"},
      {"//server/share/a/./b", "\\\\server\\share\\a\\b"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir\\"},
      // The server and the share are the root: ".." never climbs over them.
      {"\\\\localhost\\share\\..\\x", "\\\\localhost\\share\\x"},
      {"\\\\srv\\share\\a\\..\\..\\..\\x", "\\\\srv\\share\\x"},
      {"//srv/share/../../etc/passwd", "\\\\srv\\share\\etc\\passwd"},
      {"\\\\srv\\share\\..", "\\\\srv\\share"},
      {"\\\\srv\\share\\..\\", "\\\\srv\\share\\"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\"},
      {"\\\\srv\\\\share\\\\x", "\\\\srv\\share\\x"},
      {"\\\\srv", "\\\\srv"},
      {"\\\\srv\\", "\\\\srv\\"},
      {"\\\\", "\\\\"},
      // A "." or ".." as the server or the share stays, to be refused as an
      // invalid name; it never takes the server away.
      {"\\\\srv\\..\\x", "\\\\srv\\..\\x"},
      {"\\\\..\\share\\x", "\\\\..\\share\\x"},
      {"\\\\srv\\.\\x", "\\\\srv\\.\\x"},
  };
  for (const Case& c : cases) {
    std::string have = host::names::full_unc_name(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << visible(have) << "\n want "
                            << visible(c.want);
  }
}

TEST(HostNames, new_files_of_a_save_are_known_by_their_target_and_shape) {
  const std::string prefix = host::names::temp_name_prefix("7890.rtf");
  EXPECT_EQ(prefix, ".7890.rtf.");
  // The whole name while it leaves room for the rest in a name of 255
  // bytes; beyond, its start and the SHA-256 of the whole of it.
  EXPECT_EQ(host::names::temp_name_prefix(std::string(160, 'x')), "." + std::string(160, 'x') + ".");
  EXPECT_EQ(host::names::temp_name_prefix(std::string(161, 'x')),
            "." + std::string(100, 'x') + "~fdb7f3c40645e79ca4c5d1638753243ccb283f5dd126ceb21de5fa7d40953c65.");
  EXPECT_NE(host::names::temp_name_prefix(std::string(254, 'x') + "y"),
            host::names::temp_name_prefix(std::string(254, 'x') + "z"));
  EXPECT_LE(host::names::temp_name_prefix(std::string(255, 'x')).size() + 2 * host::names::kTempRandomBytes +
                host::names::kTempSuffix.size(),
            255u);
  std::string random;
  const unsigned char bytes[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  host::names::append_hex(random, bytes, sizeof bytes);
  EXPECT_EQ(random, "0123456789abcdef");
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {".7890.rtf.0123456789abcdef.tmp", true},
      {".7890.rtf.ffffffffffffffff.tmp", true},
      {".7890.rtf.4242-0.tmp", true},  // the names earlier versions wrote
      {".7890.rtf.1-100.tmp", true},
      // Another target's, or not a shape a save makes.
      {".1890.rtf.0123456789abcdef.tmp", false},
      {".7890.rtf.x.0123456789abcdef.tmp", false},
      {".7890.rtf.0123456789ABCDEF.tmp", false},
      {".7890.rtf.0123456789abcde.tmp", false},
      {".7890.rtf.0123456789abcdef0.tmp", false},
      {".7890.rtf.0123456789abcdeg.tmp", false},
      {".7890.rtf.notes.tmp", false},
      {".7890.rtf.-1.tmp", false},
      {".7890.rtf.1-.tmp", false},
      {".7890.rtf.1-2-3.tmp", false},
      {".7890.rtf..tmp", false},
      {".7890.rtf.tmp", false},
      {".7890.rtf.0123456789abcdef.tmp.bak", false},
      {"7890.rtf.0123456789abcdef.tmp", false},
      {".7890.rtf", false},
      {"", false},
  };
  for (const Case& c : cases) {
    bool have = host::names::is_temp_name(c.name, prefix);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << "\n have " << have << "\n want " << c.want;
  }
}
