// The memo directories on the POSIX host: the shared table, and names of
// one directory in both its forms, a drive name and the host name of the
// directory under the drives' root.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "memo/allowed_directories.h"
#include "memo_directory_cases.h"
#include "scratch_drives.h"
#include "test_support.h"

using test::visible;

namespace {

// Checks memo::AllowedDirectories::inside and host::lies_inside against directories named two
// ways: as drive names such as C:\Memos, and as host paths below the scratch drives' root, whose
// subdirectory c is drive C:. The shared table kMemoDirectoryCases is checked against its posix
// column, a local table mixes both forms in the name and the list, and the last test moves the
// current directory into drive C: and restores it before it asserts anything.
TEST(MemoDirectoriesPosix, names_inside_the_listed_directories) {
  test::ScratchDrives drives;
  for (const test::MemoDirectoryCase& c : test::kMemoDirectoryCases) {
    EXPECT_EQ(memo::AllowedDirectories(c.directories).inside(drives.drives(), c.name), c.posix)
        << "name " << visible(c.name) << " in " << visible(c.directories);
  }
}

TEST(MemoDirectoriesPosix, a_drive_name_and_the_host_name_of_one_directory_match) {
  test::ScratchDrives drives;
  const std::string c = drives.c().string();
  struct Case {
    std::string name;
    std::string directories;
    bool want;
  };
  // Both forms name one host directory, so doubled slashes, "." and a trailing slash still match,
  // c/../c resolves back to drive C:, Memos2 is not below Memos, "memos" differs in case and
  // fails, and one matching item of a ';' list is enough.
  const Case cases[] = {
      {"C:\\Memos\\1.rtf", c + "/Memos", true},
      {c + "/Memos/1.rtf", "C:\\Memos", true},
      {c + "//Memos/./Loja/1.rtf", "c:/Memos/", true},
      {c + "/Memos2/1.rtf", "C:\\Memos", false},
      {"C:\\Memos\\1.rtf", c + "/memos", false},
      {c + "/../c/Memos/1.rtf", "C:\\Memos", true},
      {"/elsewhere/Memos/1.rtf", "C:\\Memos", false},
      {"C:\\Memos\\1.rtf", "/elsewhere/Memos;" + c + "/Memos", true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(memo::AllowedDirectories(k.directories).inside(drives.drives(), k.name), k.want)
        << "name " << visible(k.name) << " in " << visible(k.directories);
  }
}

TEST(MemoDirectoriesPosix, relative_names_lie_below_the_current_directory) {
  test::ScratchDrives drives;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(drives.c());
  // The drives' root itself may be given as a relative name.
  const std::vector<std::string> memos = {"C:\\Memos"};
  const std::vector<std::string> memos_by_host_name = {drives.c().string() + "/Memos"};
  // From the current directory c, ".." is the scratch root itself, so these drives name the same
  // C: as drives.drives().
  const bool drive_below_relative_root =
      host::lies_inside(host::Drives(".."), "C:\\Memos\\1.rtf", memos_by_host_name);
  const bool relative_in_drive = host::lies_inside(drives.drives(), "Memos/1.rtf", memos);
  const bool relative_outside = host::lies_inside(drives.drives(), "../Memos/1.rtf", memos);
  // The old directory comes back before drives goes out of scope and removes the one the process
  // stands in.
  std::filesystem::current_path(old);
  EXPECT_TRUE(drive_below_relative_root);
  EXPECT_TRUE(relative_in_drive);
  EXPECT_FALSE(relative_outside);
}

}  // namespace
