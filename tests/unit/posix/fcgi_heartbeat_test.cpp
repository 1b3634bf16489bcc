// The serving loop's heartbeat (the watchdog of a worker) while it handles
// a pipelined batch: every turn beats, and a turn handles at most one
// request of a connection, so a loop busy with requests is never taken for
// a frozen one. POSIX: the watchdog is the service manager's
// (WATCHDOG_USEC).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "cgi/web_module.h"
#include "fcgi/operations.h"
#include "served_connection.h"
#include "tests/support/fastcgi.h"

namespace {

using namespace fcgi_test;

int handled = 0;

const cgi::ActionItem kCount[] = {
    {"count", "/count",
     [](cgi::WebModule&, cgi::Request&, cgi::Response& rs) { rs.set_content(std::to_string(++handled)); }},
};

class Counted final : public cgi::WebModule {
 public:
  Counted() : cgi::WebModule(kCount) {}
  static std::unique_ptr<cgi::WebModule> make() { return std::make_unique<Counted>(); }
};

TEST(FcgiHeartbeat, each_turn_of_a_pipelined_batch_handles_one_request_and_beats) {
  fcgi::Settings settings;
  settings.workers = 1;  // a slot to read the heartbeat from
  ::setenv("WATCHDOG_USEC", "60000000", 1);
  fcgi::Operations operations(settings, &Counted::make);
  ::unsetenv("WATCHDOG_USEC");
  test::ServedConnection connection(&Counted::make, settings, operations);
  constexpr int kRequests = 12;
  const Vars vars = {{"SERVER_PROTOCOL", "HTTP/1.1"}, {"REQUEST_METHOD", "GET"}, {"PATH_INFO", "/count"}};
  std::string input;
  for (int id = 1; id <= kRequests; ++id) input += request(static_cast<unsigned>(id), vars, "", KEEP_CONN);
  connection.post(input);  // all of it in the loop's first read
  handled = 0;
  host::Clock::time_point beat = operations.figures().last_heartbeat(0);
  int turns = 0;
  for (int before = 0; handled < kRequests && turns < 100; ++turns) {
    connection.turn();
    EXPECT_LE(handled - before, 1) << "requests of one connection handled in turn " << turns;
    before = handled;
    const host::Clock::time_point now = operations.figures().last_heartbeat(0);
    EXPECT_GT(now, beat) << "turn " << turns << " without a heartbeat";
    beat = now;
  }
  EXPECT_EQ(handled, kRequests);
  int ended = 0;
  for (const Record& r : parse(connection.finish())) ended += r.type == END_REQUEST;
  EXPECT_EQ(ended, kRequests);
}

}  // namespace
