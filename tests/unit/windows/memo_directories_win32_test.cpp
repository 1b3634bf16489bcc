// The memo directories on the Windows host: the shared table, compared as
// Windows compares names (without regard to ASCII case, UNC shares
// included).

#include "memo/allowed_directories.h"
#include "memo_directory_cases.h"
#include "test_support.h"

using test::visible;

TEST(MemoDirectoriesWin32, names_inside_the_listed_directories) {
  for (const test::MemoDirectoryCase& c : test::kMemoDirectoryCases) {
    EXPECT_EQ(memo::AllowedDirectories(c.directories).inside(host::Drives(), c.name), c.windows)
        << "name " << visible(c.name) << " in " << visible(c.directories);
  }
}
