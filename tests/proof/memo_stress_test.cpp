// Many getmemo and setmemo processes at once on one memo, for a few seconds.
// Every getmemo answers one of the memos written, whole, or the open-failure
// message of a memo being replaced; every setmemo answers success or the
// create-failure message of a memo in use; at the end the memo is one
// writer's, whole, and no temporary file is left beside it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/answers.h"
#include "tests/proof/proof.h"

namespace proof {
namespace {

// Memos of many sizes, each line ending in CR LF so that the stored text is
// the memo itself: a line, a few lines, and memos that cross the program's
// 64 KiB and 256 KiB buffers, up to more than a megabyte.
std::vector<std::string> make_memos() {
  std::vector<std::string> memos;
  const std::size_t sizes[] = {1, 100, 5000, 70000, 300000, 1200000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string memo;
    for (std::size_t line = 0; memo.size() < sizes[i]; ++line) {
      memo += "memo " + std::to_string(i) + " line " + std::to_string(line) + " \xE7\xF5 ;&=%+\r\n";
    }
    memos.push_back(memo);
  }
  return memos;
}

struct Child {
  bool set = false;
  bool header = false;  // SERVER_PROTOCOL set: a header block comes first
  std::size_t memo = 0;
  std::string out_path;
  std::string err_path;
  std::chrono::steady_clock::time_point started;
  launch::Process process;
};

TEST(MemoStress, concurrent_getmemo_and_setmemo_see_only_whole_memos) {
  ScratchDir scratch;
  const std::string drives = scratch.path() + "/drives";
  const std::string memos_dir = drives + "/c/Memos";
  std::filesystem::create_directories(memos_dir);
  std::filesystem::create_directories(scratch.path() + "/runs");
  const std::string memo_file = memos_dir + "/7890.rtf";

  const std::vector<std::string> memos = make_memos();
  const std::string fields = "path=C%3A%5CMemos&cnpj=78.90";
  std::vector<std::string> set_bodies;
  for (std::size_t i = 0; i < memos.size(); ++i) {
    set_bodies.push_back(scratch.path() + "/set-" + std::to_string(i));
    write_file(set_bodies.back(), fields + "&memo=" + form_encode(memos[i]));
  }
  const std::string get_body = scratch.path() + "/get";
  write_file(get_body, fields);

  const std::string busy = answers::reason(EWOULDBLOCK);
  const std::string open_failure = answers::open_failure("C:\\Memos\\7890.rtf", busy);
  const std::string create_failure = answers::create_failure("C:\\Memos\\7890.rtf", busy);
  std::map<std::string, std::size_t> memo_index;
  for (std::size_t i = 0; i < memos.size(); ++i) memo_index[memos[i]] = i;

  // The memo starts as memo 0, stored directly.
  write_file(memo_file, memos[0]);
  std::set<std::size_t> stored = {0};

  std::mt19937 random(12345);
  std::vector<Child> running;
  std::size_t started = 0;
  std::map<std::string, int> counts;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  constexpr std::size_t kAtOnce = 8;

  auto start_one = [&] {
    Child child;
    child.set = random() % 2 == 0;
    child.memo = random() % memos.size();
    child.header = random() % 2 == 0;
    const std::string& body = child.set ? set_bodies[child.memo] : get_body;
    child.out_path = scratch.path() + "/runs/" + std::to_string(started) + ".out";
    child.err_path = scratch.path() + "/runs/" + std::to_string(started) + ".err";
    ++started;
    const auto size = std::filesystem::file_size(body);
    launch::Command command = cgi(cgi_env(child.set ? "/setmemo" : "/getmemo", std::to_string(size), drives,
                                          child.header ? "HTTP/1.1" : ""),
                                  launch::from_file(body), launch::to_file(child.out_path));
    command.err = launch::to_file(child.err_path);
    child.started = std::chrono::steady_clock::now();
    child.process = launch::Process(command);
    running.push_back(std::move(child));
  };

  auto check_one = [&](const Child& child, const launch::Ending& ending) {
    std::string out = read_file(child.out_path);
    if (child.header) {
      // The header's Content-Length must tell the size of what follows.
      const std::size_t end = out.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << visible(out);
      const std::string header = out.substr(0, end + 2);
      out.erase(0, end + 4);
      const std::size_t at = header.find("\r\nContent-Length: ");
      const std::string length =
          at == std::string::npos ? "0" : header.substr(at + 18, header.find("\r\n", at + 18) - at - 18);
      EXPECT_EQ(length, std::to_string(out.size())) << visible(header);
    }
    const std::string err = read_file(child.err_path);
    EXPECT_TRUE(ending.exited && ending.exit_code == 0)
        << "exit " << ending.exit_code << " signal " << ending.signal << "; stderr: " << err;
    // A refusal is a failure the operator sees: one line on standard error.
    const auto log_line = [](const char* action, const std::string& message) { return answers::logged(action, message); };
    if (child.set) {
      if (out == answers::kSaved) {
        ++counts["setmemo stored"];
        stored.insert(child.memo);
        EXPECT_EQ(err, "");
      } else if (out == create_failure) {
        ++counts["setmemo refused (memo in use)"];
        EXPECT_EQ(err, log_line("setmemo", create_failure));
      } else {
        ADD_FAILURE() << "setmemo of memo " << child.memo << " answered: " << visible(out);
      }
    } else {
      if (memo_index.count(out) != 0) {
        ++counts["getmemo answered a whole memo"];
        EXPECT_EQ(err, "");
      } else if (out == open_failure) {
        ++counts["getmemo refused (memo being replaced)"];
        EXPECT_EQ(err, log_line("getmemo", open_failure));
      } else {
        ADD_FAILURE() << "getmemo answered neither a whole memo nor the open failure: " << visible(out);
      }
    }
  };

  while (std::chrono::steady_clock::now() < until || !running.empty()) {
    while (std::chrono::steady_clock::now() < until && running.size() < kAtOnce) {
      start_one();
      if (::testing::Test::HasFatalFailure()) return;
    }
    bool one_ended = false;
    for (auto it = running.begin(); it != running.end();) {
      if (std::optional<launch::Ending> ending = it->process.wait_for(std::chrono::milliseconds(0))) {
        check_one(*it, *ending);
        ::unlink(it->out_path.c_str());
        ::unlink(it->err_path.c_str());
        it = running.erase(it);
        one_ended = true;
      } else {
        if (std::chrono::steady_clock::now() - it->started > std::chrono::seconds(30)) {
          it->process.kill();
          ADD_FAILURE() << (it->set ? "setmemo" : "getmemo") << " still running after 30 s";
        }
        ++it;
      }
    }
    if (!one_ended) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }

  for (const auto& [what, count] : counts) std::printf("  %-40s %d\n", what.c_str(), count);
  std::printf("  %zu processes in all\n", started);
  EXPECT_GT(counts["setmemo stored"], 0);
  EXPECT_GT(counts["getmemo answered a whole memo"], 0);

  const std::string final_memo = read_file(memo_file);
  auto found = memo_index.find(final_memo);
  ASSERT_NE(found, memo_index.end()) << "the memo is no writer's whole memo: " << visible(final_memo);
  EXPECT_EQ(stored.count(found->second), 1u) << "the memo is one that no setmemo reported stored";
  EXPECT_EQ(list_dir(memos_dir), std::vector<std::string>{"7890.rtf"}) << "a temporary file was left";
}

}  // namespace
}  // namespace proof
