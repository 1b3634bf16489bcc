// A directory reached through a trusted path: where it lies, every link
// resolved, or the entry on the way that someone else could change and why.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "host/host.h"
#include "posix/scratch_drives.h"
#include "test_support.h"

namespace fs = std::filesystem;

// Checks host::trusted_directory on C:\d\m after each case's make has built entries below drive
// C:. A directory counts when every link on the way has been followed and no entry could be
// replaced by another user, and then place is its resolved host path. Otherwise why names the
// first offending entry: a parent writable by group or others, unless it is sticky, a missing
// entry, a file, a link loop or another owner. The final directory may itself be writable by all.
// Cases that need another owner run only as root.
TEST(TrustedPath, a_directory_counts_only_when_no_one_else_could_replace_it) {
  test::ScratchDrives drives;
  const std::string c = drives.c().string();
  struct Case {
    const char* what;
    std::function<void()> make;  // below C:, before the check of C:\d\m
    std::string place;           // where it lies; empty: not trusted
    std::string why;
    bool needs_root = false;
  };
  // In every case exactly one of place and why is empty: a directory that counts has no why, and a
  // refused one has no place.
  const Case cases[] = {
      {"directories of the user's", [&] { fs::create_directories(c + "/d/m"); }, c + "/d/m", ""},
      {"the directory itself writable by all",
       [&] {
         fs::create_directories(c + "/d/m");
         ::chmod((c + "/d/m").c_str(), 0777);
       },
       c + "/d/m", ""},
      {"a parent writable by others",
       [&] {
         fs::create_directories(c + "/d/m");
         ::chmod((c + "/d").c_str(), 0757);
       },
       "", c + "/d may be written by group or others"},
      {"a parent writable by the group",
       [&] {
         fs::create_directories(c + "/d/m");
         ::chmod((c + "/d").c_str(), 0775);
       },
       "", c + "/d may be written by group or others"},
      {"a sticky parent writable by all",
       [&] {
         fs::create_directories(c + "/d/m");
         ::chmod((c + "/d").c_str(), 01777);
       },
       c + "/d/m", ""},
      {"a link followed to where it leads",
       [&] {
         fs::create_directories(c + "/real/m");
         fs::create_directory_symlink("real", c + "/d");
       },
       c + "/real/m", ""},
      {"a link with .. in it",
       [&] {
         fs::create_directories(c + "/x/real/m");
         fs::create_directories(c + "/x/y");
         // This link is resolved relative to x/y, so ../y/../real ends at x/real, which the
         // expected place shows.
         fs::create_directory_symlink("../y/../real", c + "/x/y/d");
         fs::create_directory_symlink("x/y/d", c + "/d");
       },
       c + "/x/real/m", ""},
      {"a link to a directory in a parent writable by all",
       [&] {
         fs::create_directories(c + "/open/m");
         ::chmod((c + "/open").c_str(), 0777);
         // The link d itself is fine, but the directory it leads to sits in open, which all may
         // write, so why names open, not d.
         fs::create_directory_symlink("open", c + "/d");
       },
       "", c + "/open may be written by group or others"},
      {"missing", [] {}, "", c + "/d: No such file or directory"},
      {"a file on the way",
       [&] { test::write_file(c + "/d", "x"); },
       "", c + "/d is not a directory"},
      {"a loop of links",
       [&] {
         fs::create_directory_symlink("e", c + "/d");
         fs::create_directory_symlink("d", c + "/e");
       },
       "", c + "/d: Too many levels of symbolic links"},
      {"a directory of another user's",
       [&] {
         fs::create_directories(c + "/d/m");
         ASSERT_EQ(::chown((c + "/d/m").c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       "", c + "/d/m belongs to another user (65534)", true},
      {"a link of another user's",
       [&] {
         fs::create_directories(c + "/real/m");
         fs::create_directory_symlink("real", c + "/d");
         ASSERT_EQ(::lchown((c + "/d").c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       "", c + "/d belongs to another user (65534)", true},
  };
  for (const Case& k : cases) {
    // Only root can give a file to another owner, so these cases are skipped without root instead
    // of failing.
    if (k.needs_root && ::geteuid() != 0) continue;  // only root gives a file away
    // Drive C: is emptied so that each make starts from a bare directory.
    for (const fs::path& entry : fs::directory_iterator(c)) fs::remove_all(entry);
    k.make();
    const host::TrustedDirectory have = host::trusted_directory(drives.drives(), "C:\\d\\m");
    EXPECT_EQ(have.place, k.place) << k.what;
    EXPECT_EQ(have.why, k.why) << k.what;
    ::chmod((c + "/d").c_str(), 0755);
    ::chmod((c + "/open").c_str(), 0755);
  }
}
