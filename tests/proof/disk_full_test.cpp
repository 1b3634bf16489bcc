// A memo saved onto a full disk: drive C: is a small tmpfs mounted by the
// test. The save answers "Stream write error" (or the create message when
// not even a new file can be made), the old memo stays byte for byte, no
// temporary file is left, and once there is room the same request stores
// the memo. Mounting needs root; elsewhere the test is skipped, saying so.

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/blackbox/answers.h"
#include "tests/proof/proof.h"

namespace proof {
namespace {

// Mounts made here stay in a mount namespace of the test's own where the
// host allows one, so that nothing outlives the test.
void private_mounts() {
  static bool done = false;
  if (done) return;
  done = true;
  if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

class FullDisk : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(drive_c_.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs with `options` as drive C:. Returns the reason when the
  // host does not allow it.
  std::string mount_drive_c(const std::string& options) {
    private_mounts();
    drives_ = scratch_.path() + "/drives";
    drive_c_ = drives_ + "/c";
    std::filesystem::create_directories(drive_c_);
    if (::mount("tmpfs", drive_c_.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::strerror(errno);
    mounted_ = true;
    return {};
  }

  ScratchDir scratch_;
  std::string drives_;
  std::string drive_c_;
  bool mounted_ = false;
};

// Writes to `path` until the disk is full.
void fill(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

TEST_F(FullDisk, setmemo_keeps_the_old_memo_and_leaves_no_temporary_file) {
  struct Case {
    const char* name;
    const char* mount_options;
    bool fill_first;
    std::size_t memo_size;
    std::string want;
  };
  const Case cases[] = {
      {"a memo larger than the free space", "size=256k", false, 1 << 20, answers::kWriteError},
      {"room for the first buffer written, not for the rest", "size=512k", false, 700000, answers::kWriteError},
      {"no free space at all, a one-line memo", "size=64k", true, 1, answers::kWriteError},
      {"no inode left for a new file", "size=256k,nr_inodes=3", false, 1,
       answers::create_failure("C:\\Memos\\7890.rtf", answers::reason(ENOSPC))},
  };
  const std::string old_memo = "old memo\r\nkept whole \xE7\r\n";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (mounted_) {
      ::umount2(drive_c_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    const std::string why = mount_drive_c(c.mount_options);
    if (!why.empty()) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << why
                   << "): a full disk is tested only where the test may mount one, as root";
    }
    const std::string memos = drive_c_ + "/Memos";
    std::filesystem::create_directory(memos);
    write_file(memos + "/7890.rtf", old_memo);
    if (c.fill_first) fill(drive_c_ + "/filler");

    std::string memo;
    for (std::size_t line = 0; memo.size() < c.memo_size; ++line) memo += "new line " + std::to_string(line) + "\r\n";
    const std::string body = "path=C%3A%5CMemos&cnpj=7.8%2F9-0&memo=" + form_encode(memo);
    const auto env = cgi_env("/setmemo", std::to_string(body.size()), drives_);

    const launch::Result full = launch::run(cgi(env, launch::bytes(body)), std::chrono::seconds(20));
    EXPECT_TRUE(full.exited && full.exit_code == 0) << "exit " << full.exit_code << " signal " << full.signal
                                                    << (full.timed_out ? " (timed out)" : "") << "\n" << full.err;
    EXPECT_EQ(visible(full.out), visible(c.want));
    EXPECT_EQ(visible(read_file(memos + "/7890.rtf")), visible(old_memo)) << "the old memo changed";
    EXPECT_EQ(list_dir(memos), std::vector<std::string>{"7890.rtf"}) << "a temporary file was left";

    // With room again the same request stores the memo: the space alone
    // was what failed.
    ::unlink((drive_c_ + "/filler").c_str());
    ASSERT_EQ(::mount("tmpfs", drive_c_.c_str(), "tmpfs", MS_REMOUNT, "size=16m,nr_inodes=1000"), 0)
        << std::strerror(errno);
    const launch::Result roomy = launch::run(cgi(env, launch::bytes(body)), std::chrono::seconds(20));
    EXPECT_EQ(visible(roomy.out), visible(answers::kSaved));
    EXPECT_TRUE(read_file(memos + "/7890.rtf") == memo) << "the memo stored is not the memo sent";
    EXPECT_EQ(list_dir(memos), std::vector<std::string>{"7890.rtf"});
  }
}

}  // namespace
}  // namespace proof
