// The memo directories on the Windows host: the shared table, compared as
// Windows compares names (without regard to ASCII case, UNC shares
// included).

#include "host/host.h"
#include "memo_directory_cases.h"
#include "test_support.h"

using test::visible;

TEST(MemoDirectoriesWin32, names_inside_the_listed_directories) {
  for (const test::MemoDirectoryCase& c : test::kMemoDirectoryCases) {
    EXPECT_EQ(host::lies_inside(c.name, c.directories), c.windows)
        << "name " << visible(c.name) << " in " << visible(c.directories);
  }
}
