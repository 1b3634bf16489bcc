// The connection table's rules, checked at chosen moments without waiting:
// when each phase of a connection runs out, and which connection gives way
// when the table is full.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fcgi/connection_table.h"
#include "fcgi_entries.h"

namespace {

using namespace std::chrono_literals;
using fcgi::Phase;
using test::Named;
using test::names_in;

// A connection as the table sees it: times in seconds from the start.
struct Conn {
  char name;
  Phase phase;
  int last_byte;
  int began;
  int last_taken;
};

TEST(ConnectionTable, each_phase_runs_out_by_its_own_rule_and_a_writer_never_gives_way) {
  fcgi::Settings settings;
  settings.idle_timeout = 10s;
  settings.request_timeout = 20s;
  settings.write_timeout = 30s;
  const fcgi::Clock::time_point start{};
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    int now;
    std::string left;            // who is still open at `now`
    std::optional<char> gives_way;  // at the limit, before `now`'s closing
  };
  const Case cases[] = {
      {"idle past its limit", {{'a', Phase::idle, 0, 0, 0}, {'b', Phase::idle, 1, 0, 0}}, 10, "b", 'a'},
      {"PARAMS are a total from the request's start, whatever trickles in",
       {{'a', Phase::params, 19, 0, 0}, {'b', Phase::params, 0, 1, 0}}, 20, "b", 'a'},
      {"a body stalled past its limit; one still arriving stays",
       {{'a', Phase::body, 5, 0, 0}, {'b', Phase::body, 15, 0, 0}}, 25, "b", 'a'},
      {"an answer the peer stopped taking; one it still takes stays",
       {{'a', Phase::writing, 0, 0, 0}, {'b', Phase::writing, 0, 0, 5}}, 30, "b", std::nullopt},
      {"the idle one idle longest gives way before any request",
       {{'w', Phase::writing, 0, 0, 9}, {'p', Phase::params, 9, 0, 0}, {'i', Phase::idle, 5, 0, 0},
        {'j', Phase::idle, 3, 0, 0}},
       9, "wpij", 'j'},
      {"with none idle, the request begun longest ago",
       {{'w', Phase::writing, 0, 0, 9}, {'p', Phase::params, 9, 4, 0}, {'b', Phase::body, 9, 2, 0}}, 9, "wpb", 'b'},
      {"a table of writers takes no one", {{'w', Phase::writing, 0, 0, 9}, {'v', Phase::writing, 0, 0, 9}}, 9, "wv",
       std::nullopt},
      {"a table of one (a named pipe) never gives its connection away", {{'i', Phase::idle, 0, 0, 0}}, 10, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    fcgi::ConnectionTable table(settings, c.conns.size());
    for (const Conn& conn : c.conns) {
      fcgi::Entry& e = table.add(std::make_unique<Named>(conn.name), start);
      e.phase = conn.phase;
      e.last_byte = start + std::chrono::seconds(conn.last_byte);
      e.began = start + std::chrono::seconds(conn.began);
      e.last_taken = start + std::chrono::seconds(conn.last_taken);
    }
    std::optional<char> gives_way;
    if (auto i = table.gives_way()) gives_way = test::name_of(table[*i]);
    EXPECT_EQ(gives_way, c.gives_way) << c.name;
    EXPECT_EQ(table.can_take(), c.gives_way.has_value()) << c.name;
    table.drop_expired(start + std::chrono::seconds(c.now) - 1ms);
    EXPECT_EQ(names_in(table).size(), c.conns.size()) << c.name << ": closed before its deadline";
    table.drop_expired(start + std::chrono::seconds(c.now));
    EXPECT_EQ(names_in(table), c.left) << c.name;
  }
}

// After a stop each connection gets a short while for the request it has
// begun or that reaches it, and closes once that answer is out.
TEST(ConnectionTable, after_a_stop_each_connection_closes_once_its_last_request_is_done_or_stalls) {
  fcgi::Settings settings;
  fcgi::ConnectionTable table(settings, 8);
  const fcgi::Clock::time_point stop = fcgi::Clock::time_point{} + 10s;
  struct Case {
    char name;
    Phase phase;  // at the stop
    bool moves;   // bytes arrive, or the peer takes bytes, every 500 ms
    std::chrono::milliseconds closes;  // after the stop
  };
  const Case cases[] = {
      {'i', Phase::idle, false, fcgi::kStopIdle},         // waits a while for a request
      {'a', Phase::idle, false, 200ms},                   // answered at 200 ms, closes at once
      {'p', Phase::params, false, fcgi::kStopPatience},   // a request that stalls
      {'b', Phase::body, true, fcgi::kStopGrace},         // one that goes on arriving
      {'s', Phase::writing, false, fcgi::kStopPatience},  // an answer the peer stopped taking
      {'t', Phase::writing, true, fcgi::kStopGrace},      // one it takes
  };
  auto case_of = [&cases](const fcgi::Entry& e) -> const Case& {
    return *std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == test::name_of(e); });
  };
  for (const Case& c : cases) {
    fcgi::Entry& e = table.add(std::make_unique<Named>(c.name), stop - 5s);
    table.set_phase(e, c.phase, stop - 5s);
  }
  table.stop(stop);
  for (auto t = stop; t <= stop + fcgi::kStopGrace; t += 100ms) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      fcgi::Entry& e = table[i];
      const Case& c = case_of(e);
      if (c.moves && (t - stop) % 500ms == 0ms) {
        table.byte_arrived(e, t);
        table.bytes_taken(e, t);
      }
      if (c.name == 'a' && t - stop == 200ms) {
        // The request that came is answered, and its answer taken whole.
        table.set_phase(e, Phase::writing, t);
        table.bytes_taken(e, t);
        table.set_phase(e, Phase::idle, t);
      }
    }
    const std::string before = names_in(table);
    table.drop_expired(t);
    for (const Case& c : cases) {
      const bool gone = before.find(c.name) != std::string::npos && names_in(table).find(c.name) == std::string::npos;
      if (gone) {
        EXPECT_EQ(t - stop, c.closes) << c.name;
      }
    }
  }
  EXPECT_EQ(names_in(table), "");
}

}  // namespace
