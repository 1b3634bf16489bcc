// Balance sheets on the POSIX host: the check that a name stays inside the
// root (names compared exactly, as this host compares them) and the lookup.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "balancete/balancete.h"
#include "balancete_key.h"
#include "host/host.h"
#include "scratch_drives.h"
#include "test_support.h"
#include "tests/support/text_source_text.h"

using namespace std::literals;
using test::K;
using test::show;
using test::visible;

// The names are folded before they are compared: ".." drops the component before it, "." drops
// itself and "..." counts as "..". The result must then lie strictly below root, compared byte for
// byte. So root + "..\\Balancetes\\x.xml" climbs out and back in and is inside. root +
// "..\\BalancetesX\\x.xml" lands beside root and is outside, and root alone is not below itself.
TEST(Balancete, inside_root_refuses_every_way_out) {
  const std::string root = "C:\\Zorvan\\Zorvan.Net\\Balancetes\\";
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {root + "2024\\LMDTN.xml", true},
      {root + "\\.xml", true},
      {root + "2024\\sub\\x.xml", true},
      {root + "2024/sub/x.xml", true},
      {root + ".\\x.xml", true},
      {root + "2024\\..\\x.xml", true},
      {root + "..\\Balancetes\\x.xml", true},
      {root + "..\\..\\..\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\x.xml", true},
      {root + "....\\x.xml", true},
      {root + "2024\\*?.xml", true},
      // A drive letter or UNC prefix inside a field is only a component here.
      {root + "C:\\x.xml", true},
      {root + "\\\\server\\share\\x.xml", true},
      // ".." in every spelling.
      {root + "..\\x.xml", false},
      {root + "../x.xml", false},
      {root + "..\\..\\..\\Windows\\win.ini", false},
      {root + "..\\..\\..\\..\\..\\x.xml", false},
      {root + "2024\\..\\..\\x.xml", false},
      {root + "2024/../../x.xml", false},
      {root + "\\..\\..\\x.xml", false},
      {root + "..\\BalancetesX\\x.xml", false},
      {root + "..", false},
      {root + "..\\", false},
      // "..." becomes ".." and is a way out too.
      {root + "...\\x.xml", false},
      {root + "2024\\...\\...\\x.xml", false},
      {root + "...", false},
      // The root itself and names beside it.
      {root, false},
      {"C:\\Zorvan\\Zorvan.Net\\Balancetes", false},
      {"C:\\Zorvan\\Zorvan.Net\\BalancetesX\\x.xml", false},
      {"C:\\Zorvan\\Zorvan.Net\\x.xml", false},
      // Another drive, another spelling of the drive or root (names are
      // compared exactly on this host), network and host names.
      {"D:\\Zorvan\\Zorvan.Net\\Balancetes\\x.xml", false},
      {"c:\\Zorvan\\Zorvan.Net\\Balancetes\\x.xml", false},
      {"C:\\ZORVAN\\ZORVAN.NET\\BALANCETES\\x.xml", false},
      {root + "..\\..\\..\\ZORVAN\\ZORVAN.NET\\BALANCETES\\2024\\x.xml", false},
      {root + "..\\..\\..\\zorvan\\zorvan.net\\balancetes\\x.xml", false},
      {"\\\\server\\share\\Zorvan\\Zorvan.Net\\Balancetes\\x.xml", false},
      {"//C:/Zorvan/Zorvan.Net/Balancetes/x.xml", false},
      {"/mnt/c/Zorvan/Zorvan.Net/Balancetes/x.xml", false},
      {"Zorvan\\Zorvan.Net\\Balancetes\\x.xml", false},
      // NUL anywhere.
      {root + "2024\0\\x.xml"s, false},
      {root + "x.xml\0"s, false},
      {root + "\0..\\..\\x.xml"s, false},
  };
  // The failure message also shows host::full_name of the name, so a wrong answer can be read
  // against the absolute form.
  for (const Case& c : cases) {
    bool have = balancete::inside_root(c.name);
    EXPECT_EQ(have, c.want) << "input " << visible(c.name) << " (absolute " << visible(host::full_name(c.name))
                            << ")\n have " << have << "\n want " << c.want;
  }
}

// balancete::file_name puts the first key field as a directory under root, then the remaining
// fields run together before ".xml". K("2024", "L", "\\..\\..\\..\\x") therefore gives root +
// "2024\\L\\..\\..\\..\\x.xml", whose third ".." climbs above root. K("..\\Balancetes") climbs out
// and straight back in, so it stays inside.
TEST(Balancete, traversal_in_any_field_stays_inside) {
  struct Case {
    balancete::Key key;
    bool want;
  };
  const Case cases[] = {
      {K("2024\\sub", "L", "M", "D", "T", "N"), true},
      {K(), true},
      {K("."), true},
      {K("..\\Balancetes"), true},
      {K("C:\\Windows"), true},
      {K("\\\\server\\share"), true},
      {K("..\\..\\Windows"), false},
      {K("..\\..\\..\\ZORVAN\\ZORVAN.NET\\BALANCETES\\2024"), false},
      {K(".."), false},
      {K("..."), false},
      {K("../.."), false},
      {K("", "..\\..\\..\\x"), false},
      {K("2024", "...\\"), false},
      {K("2024", "L", "\\..\\..\\..\\x"), false},
      {K("2024", "L", "M", "/../../../x"), false},
      {K("2024", "L", "M", "D", "\\..\\..\\..\\"), false},
      {K("2024", "", "", "", "", "\\..\\..\\x"), false},
      {K("2024\0"sv), false},
      {K("2024", "L", "M", "D", "T", "N\0"sv), false},
  };
  for (const Case& c : cases) {
    std::string name = balancete::file_name(c.key);
    bool have = balancete::inside_root(name);
    EXPECT_EQ(have, c.want) << "input " << show(c.key) << " name " << visible(name) << "\n have " << have
                            << "\n want " << c.want;
  }
}

// LF, CR LF and lone CR breaks all come back as CR LF, with a final break added, while an empty
// file stays empty. A name inside root that is absent, is a directory, differs in case or holds a
// wildcard or NUL answers not found rather than raising.
TEST(Balancete, lookup_finds_files_inside_the_root_only) {
  struct Case {
    std::string what;
    balancete::Key key;
    // Not found is an empty optional, not an error.
    std::optional<std::string> text;  // none: not found
  };
  const Case cases[] = {
      {"LF breaks", K("2024", "L", "M", "D", "T", "N"), "<a>\r\n<b/>\r\n</a>\r\n"},
      {"CR LF breaks", K("2024", "L", "M", "D", "T", "crlf"), "<a>\r\n</a>\r\n"},
      {"lone CR breaks", K("2024", "L", "M", "D", "T", "cr"), "<a>\r\n</a>\r\n"},
      {"empty file", K("2024", "L", "M", "D", "T", "empty"), ""},
      {"all fields missing", K(), "root file\r\n"},
      {"subdirectory of a year", K("2024\\sub", "x"), "sub\r\n"},
      // The tree is the operator's: links there are followed, wherever they point.
      {"a link in the tree", K("2024", "L", "M", "D", "T", "link"), "sub\r\n"},
      {"a link out of the tree", K("2024", "L", "M", "D", "T", "out"), "drive\r\n"},
      {"absent", K("2024", "L", "M", "D", "T", "absent"), std::nullopt},
      {"a directory named like the file", K("2024", "L", "M", "D", "T", "dir"), std::nullopt},
      {"names are case-sensitive here", K("2024", "l", "m", "d", "t", "n"), std::nullopt},
      {"wildcard *", K("2024", "L", "M", "D", "*", "N"), std::nullopt},
      {"wildcard ?", K("2024", "L", "M", "D", "?", "N"), std::nullopt},
      {"ano climbing to Zorvan.Net", K(".."), std::nullopt},
      {"loja climbing to the drive", K("", "..\\..\\..\\secret"), std::nullopt},
      {"forward slashes", K("2024", "../../../secret"), std::nullopt},
      {"three dots", K("...", "secret"), std::nullopt},
      {"upper-case root", K("..\\..\\..\\ZORVAN\\ZORVAN.NET\\BALANCETES\\2024", "L", "M", "D", "T", "N"),
       std::nullopt},
      {"NUL after an existing name", K("2024", "L", "M", "D", "T", "N.xml\0"sv), std::nullopt},
      {"NUL before the extension", K("2024", "L", "M", "D", "T", "plain\0"sv), std::nullopt},
  };
  test::ScratchDrives drives;
  const std::filesystem::path root = drives.c("Zorvan/Zorvan.Net/Balancetes");
  std::filesystem::create_directories(root / "2024/sub");
  // A directory that carries a file's name, so the lookup must refuse what exists but is no
  // regular file.
  std::filesystem::create_directories(root / "2024/LMDTdir.xml");
  // A real directory named "...", whose secret.xml the "three dots" key would reach if that
  // component were opened as spelled rather than folded to "..".
  std::filesystem::create_directories(root / "...");
  // An upper-case copy of the tree holding a readable LMDTN.xml, so a lookup that ignored case
  // would answer "upper".
  std::filesystem::create_directories(drives.c("ZORVAN/ZORVAN.NET/BALANCETES/2024"));
  test::write_file(root / "2024/LMDTN.xml", "<a>\n<b/>\n</a>");
  test::write_file(root / "2024/LMDTcrlf.xml", "<a>\r\n</a>\r\n");
  test::write_file(root / "2024/LMDTcr.xml", "<a>\r</a>\r");
  test::write_file(root / "2024/LMDTempty.xml", "");
  // Files literally named with "*" and "?" exist, so the wildcard keys answer not found even
  // though a name matches byte for byte.
  test::write_file(root / "2024/LMD*N.xml", "star");
  test::write_file(root / "2024/LMD?N.xml", "question");
  // A file with no extension: a key ending in "plain\0" would open it if the NUL cut the name
  // short.
  test::write_file(root / "2024/LMDTplain", "plain");
  test::write_file(root / "2024/sub/x.xml", "sub");
  test::write_file(root / ".xml", "root file");
  // Decoys outside root that the climbing keys would reach. K("..") gives "..\\.xml", the file one
  // level up. K("", "..\\..\\..\\secret") gives C:\\secret.xml.
  test::write_file(root / "../.xml", "Zorvan.Net");
  test::write_file(root / ".../secret.xml", "three dots");
  test::write_file(drives.c("secret.xml"), "drive");
  // A relative link inside the tree and an absolute one to C:\\secret.xml. Both are followed, so
  // "out" reads "drive".
  std::filesystem::create_symlink("sub/x.xml", root / "2024/LMDTlink.xml");
  std::filesystem::create_symlink(drives.c("secret.xml"), root / "2024/LMDTout.xml");
  test::write_file(drives.c("Zorvan/secret.xml"), "Zorvan");
  test::write_file(drives.c("ZORVAN/ZORVAN.NET/BALANCETES/2024/LMDTN.xml"), "upper");
  for (const Case& c : cases) {
    std::optional<std::string> have;
    // Anything lookup raises is caught and reported, and the expectation fails if anything was
    // raised.
    std::optional<test::Raised> raised = test::raised_by([&] {
      if (std::optional<textfile::TextSource> sheet = balancete::lookup(drives.drives(), c.key)) {
        have = tests::text_of(*sheet);
      }
    });
    EXPECT_TRUE(!raised && have == c.text)
        << c.what << "\n input " << show(c.key) << "\n have " << visible(raised) << " "
        << (have ? visible(*have) : "not found") << "\n want " << (c.text ? visible(*c.text) : "not found");
  }
}

// A file that exists but cannot be opened raises an open error naming the file, instead of
// answering not found.
TEST(Balancete, lookup_of_a_file_that_cannot_be_opened_raises) {
  test::ScratchDrives drives;
  const std::filesystem::path root = drives.c("Zorvan/Zorvan.Net/Balancetes/2024");
  std::filesystem::create_directories(root);
  test::write_file(root / "LMDTN.xml", "sheet");
  // Another process replacing the file holds it exclusively.
  host::FileReplacement writer(drives.drives(), "C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\LMDTN.xml");
  // The lookup's result is dropped; only what it raises is checked.
  std::optional<test::Raised> raised =
      test::raised_by([&] { balancete::lookup(drives.drives(), {"2024", "L", "M", "D", "T", "N"}); });
  EXPECT_EQ(visible(raised), visible(test::open_error("C:\\Zorvan\\Zorvan.Net\\Balancetes\\2024\\LMDTN.xml",
                                                      "Resource temporarily unavailable")));
}
