// The pool's figures: counts from several worker slots summed on one page,
// a worker's counts kept when it ends (counters never go down) while what
// it held is gone, the request-time histogram's buckets, and slots written
// by forked processes read by their parent.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "fcgi/pool_status.h"

namespace {

using std::chrono::milliseconds;

fcgi::PoolStatus make_status(unsigned workers) {
  return fcgi::PoolStatus(workers, {{"getmemo", "/getmemo"}, {"setmemo", "/setmemo"}, {"balancete", "/balancete"}},
                          300);
}

// The page's samples, "name{labels}" to value, after checking that each
// family is introduced by its # HELP and # TYPE lines.
std::map<std::string, std::string> samples(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream lines(page);
  std::string line;
  std::string family;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE " + family + " ", 0) == 0) continue;
    EXPECT_EQ(line.rfind(family, 0), 0u) << "a sample outside its family: " << line;
    std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(PoolStatus, counts_from_every_slot_add_up_and_outlive_their_worker) {
  fcgi::PoolStatus status = make_status(2);
  for (unsigned slot : {0u, 1u}) status.worker_started(slot);
  status.use_slot(0);
  status.connection_opened();
  status.request_handled("/getmemo", fcgi::Outcome::ok, milliseconds(2), false);
  status.request_handled("/GetMemo", fcgi::Outcome::failed, milliseconds(3), false);
  status.body_bytes_held(100);
  status.use_slot(1);
  status.connection_opened();
  status.connection_opened();
  status.connection_closed();
  status.answer_started();
  status.request_handled("/setmemo", fcgi::Outcome::ok, milliseconds(40), false);
  status.request_handled("/nada", fcgi::Outcome::ok, std::chrono::microseconds(1000), false);
  status.request_handled("/balancete", fcgi::Outcome::unsent, std::chrono::seconds(20), true);

  auto before = samples(status.render());
  const std::map<std::string, std::string> want = {
      {"zorvan_workers", "2"},
      {"zorvan_worker_restarts_total", "0"},
      {"zorvan_connections_accepted_total", "3"},
      {"zorvan_connections_open", "2"},
      {"zorvan_connections_limit", "600"},
      {"zorvan_answers_in_flight", "1"},
      {"zorvan_body_bytes_held", "100"},
      {"zorvan_slow_requests_total", "1"},
      {"zorvan_requests_total{action=\"getmemo\",outcome=\"ok\"}", "1"},
      {"zorvan_requests_total{action=\"getmemo\",outcome=\"failed\"}", "1"},
      {"zorvan_requests_total{action=\"setmemo\",outcome=\"ok\"}", "1"},
      {"zorvan_requests_total{action=\"balancete\",outcome=\"unsent\"}", "1"},
      {"zorvan_requests_total{action=\"none\",outcome=\"ok\"}", "1"},
      {"zorvan_requests_total{action=\"setmemo\",outcome=\"failed\"}", "0"},
      {"zorvan_request_duration_seconds_bucket{le=\"0.001\"}", "1"},
      {"zorvan_request_duration_seconds_bucket{le=\"0.005\"}", "3"},
      {"zorvan_request_duration_seconds_bucket{le=\"0.05\"}", "4"},
      {"zorvan_request_duration_seconds_bucket{le=\"10\"}", "4"},
      {"zorvan_request_duration_seconds_bucket{le=\"+Inf\"}", "5"},
      {"zorvan_request_duration_seconds_sum", "20.046000"},
      {"zorvan_request_duration_seconds_count", "5"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(before[name], value) << name;

  // Worker 1 ends and another takes its slot: its counts stay in the sums,
  // what it held (connections, an answer) is gone, and the start is a
  // restart.
  status.worker_ended(1);
  status.worker_started(1);
  auto after = samples(status.render());
  for (const auto& [name, value] : before) {
    if (name == "zorvan_connections_open") {
      EXPECT_EQ(value, "2");
      EXPECT_EQ(after[name], "1");
    } else if (name == "zorvan_answers_in_flight") {
      EXPECT_EQ(after[name], "0");
    } else if (name == "zorvan_worker_restarts_total") {
      EXPECT_EQ(after[name], "1");
    } else {
      EXPECT_EQ(after[name], value) << name;
    }
  }
}

TEST(PoolStatus, a_process_serving_alone_is_one_worker_and_counts_nothing_at_first) {
  fcgi::PoolStatus status = make_status(0);
  auto page = samples(status.render());
  EXPECT_EQ(page["zorvan_workers"], "1");
  EXPECT_EQ(page["zorvan_request_duration_seconds_sum"], "0.000000");
  EXPECT_EQ(page["zorvan_request_duration_seconds_bucket{le=\"+Inf\"}"], "0");
  EXPECT_EQ(page.count("zorvan_requests_total{action=\"balancete\",outcome=\"unsent\"}"), 1u);
}

// The slots live in memory the workers share with their parent: what forked
// processes count, the parent's page shows, also after they ended.
TEST(PoolStatus, workers_forked_afterwards_write_the_parents_page) {
  fcgi::PoolStatus status = make_status(2);
  for (unsigned slot : {0u, 1u}) {
    status.worker_started(slot);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      status.use_slot(slot);
      for (unsigned i = 0; i <= slot; ++i) status.request_handled("/setmemo", fcgi::Outcome::ok, milliseconds(1), false);
      status.heartbeat(host::Clock::now());
      ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  }
  EXPECT_GT(status.last_heartbeat(1), host::Clock::time_point());
  EXPECT_EQ(samples(status.render())["zorvan_requests_total{action=\"setmemo\",outcome=\"ok\"}"], "3");
  status.worker_ended(0);
  status.worker_ended(1);
  auto page = samples(status.render());
  EXPECT_EQ(page["zorvan_requests_total{action=\"setmemo\",outcome=\"ok\"}"], "3");
  EXPECT_EQ(page["zorvan_workers"], "0");
}

}  // namespace
