// The connection table's rules, checked at chosen moments without waiting:
// when each phase of a connection runs out, and which connection gives way
// when the table is full.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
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
  // Idle cases below run out from `last_byte` and writing ones from `last_taken`. PARAMS ones run
  // out from `began`, and a body from `last_byte`, both by the request limit.
  int last_byte;
  int began;
  int last_taken;
};

TEST(ConnectionTable, each_phase_runs_out_by_its_own_rule_and_a_writer_never_gives_way) {
  fcgi::Settings settings;
  settings.min_send_rate = 0;  // no writer gives way, however it reads
  // With these limits, an idle connection last heard at 0 runs out at 10 and a PARAMS request
  // begun at 0 at 20. A body stalled since 5 runs out at 25 (5 + 20), and a writer whose peer last
  // took bytes at 0 at 30.
  settings.idle_timeout = 10s;
  settings.request_timeout = 20s;
  settings.write_timeout = 30s;
  // A default time point is the clock's epoch; every time in the cases is an offset from it.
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
    // The limit equals the number of connections, so each table is full and `gives_way` decides
    // who would make room.
    fcgi::ConnectionTable table(settings, c.conns.size());
    for (const Conn& conn : c.conns) {
      fcgi::Entry& e = table.add(std::make_unique<Named>(conn.name), start);
      e.phase = conn.phase;
      e.last_byte = start + std::chrono::seconds(conn.last_byte);
      e.began = start + std::chrono::seconds(conn.began);
      e.last_taken = start + std::chrono::seconds(conn.last_taken);
    }
    std::optional<char> gives_way;
    // One millisecond before `now`, nothing has reached its deadline yet, so the choice is made
    // among all connections.
    const fcgi::Clock::time_point before = start + std::chrono::seconds(c.now) - 1ms;
    if (auto i = table.gives_way(before)) gives_way = test::name_of(table[*i]);
    EXPECT_EQ(gives_way, c.gives_way) << c.name;
    // Taking a new connection is expected to be possible exactly when someone would give way.
    EXPECT_EQ(table.can_take(before), c.gives_way.has_value()) << c.name;
    table.drop_expired(start + std::chrono::seconds(c.now) - 1ms);
    // Nobody may be closed a millisecond early.
    EXPECT_EQ(names_in(table).size(), c.conns.size()) << c.name << ": closed before its deadline";
    // At `now` itself the deadline counts as reached: e.g. the idle 'a' heard at 0 is closed at
    // exactly 10.
    table.drop_expired(start + std::chrono::seconds(c.now));
    EXPECT_EQ(names_in(table), c.left) << c.name;
  }
}

// After a stop each connection gets a short while for the request it has
// begun or that reaches it, and closes once that answer is out.
TEST(ConnectionTable, after_a_stop_each_connection_closes_once_its_last_request_is_done_or_stalls) {
  fcgi::Settings settings;
  // Eight places hold all six connections, so none gives way and only the stop rules close them.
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
  // Every entry was added from `cases`, so the search always finds one.
  auto case_of = [&cases](const fcgi::Entry& e) -> const Case& {
    return *std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == test::name_of(e); });
  };
  for (const Case& c : cases) {
    // Each connection enters its phase 5 s before the stop, so its ordinary timers are already
    // running.
    fcgi::Entry& e = table.add(std::make_unique<Named>(c.name), stop - 5s);
    table.set_phase(e, c.phase, stop - 5s);
  }
  table.stop(stop);
  // Time advances in 100 ms steps up to and including the grace period, so each expected close
  // must land on one of these steps.
  for (auto t = stop; t <= stop + fcgi::kStopGrace; t += 100ms) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      fcgi::Entry& e = table[i];
      const Case& c = case_of(e);
      // A moving connection both receives a byte and has 4096 bytes taken every 500 ms, keeping
      // its reading and writing timers fresh.
      if (c.moves && (t - stop) % 500ms == 0ms) {
        table.byte_arrived(e, t);
        table.bytes_taken(e, 4096, t);
      }
      // 'a' goes through a whole answer at 200 ms and returns to idle; after a stop it is expected
      // to close in that same turn.
      if (c.name == 'a' && t - stop == 200ms) {
        // The request that came is answered, and its answer taken whole.
        table.set_phase(e, Phase::writing, t);
        table.bytes_taken(e, 4096, t);
        table.set_phase(e, Phase::idle, t);
      }
    }
    // The names before this turn's drop tell which connections closed in this very turn, and the
    // offset of that turn is checked against `closes`.
    const std::string before = names_in(table);
    table.drop_expired(t);
    for (const Case& c : cases) {
      const bool gone = before.find(c.name) != std::string::npos && names_in(table).find(c.name) == std::string::npos;
      if (gone) {
        EXPECT_EQ(t - stop, c.closes) << c.name;
      }
    }
  }
  // By the end of the grace period every connection is expected closed.
  EXPECT_EQ(names_in(table), "");
}

// What a writer's peer took: `bytes` every half second from `from` to
// `to` (seconds from the start, `to` excluded).
struct Taking {
  double from;
  double to;
  std::uint64_t bytes;
};

// A connection for the rate rules: its phase, when it was taken, when
// what it writes began to wait, and what its peer took.
struct Reader {
  char name;
  Phase phase;
  // When `table.add` took the connection, in seconds from the start.
  double accepted;
  // Set directly on the entry rather than through `set_phase`.
  double writing_since;
  std::vector<Taking> taken;
};

// Fractional seconds become clock ticks through a `double` duration, truncated by `duration_cast`:
// at(0.5) is half a second after the epoch.
fcgi::Clock::time_point at(double seconds) {
  return fcgi::Clock::time_point{} + std::chrono::duration_cast<fcgi::Clock::duration>(
                                         std::chrono::duration<double>(seconds));
}

TEST(ConnectionTable, at_the_limit_the_slowest_writer_under_the_rate_gives_way_and_below_it_none) {
  constexpr std::uint64_t K = 1024;
  struct Case {
    const char* name;
    std::uint64_t min_rate;  // bytes a second; 0: off
    std::vector<Reader> readers;
    double now;
    std::optional<char> gives_way;
  };
  // Rates follow from `taken`: {0, 20, 4K} is 40 takes of 4 KB, 8 KB a second. For the young
  // connection, 'y' took 200 KB in one call at 16 s; over its 4 s of life that is 50 KB a second,
  // above 32 KB. 'c' took 12 KB each half second, 24 KB a second, below it, so 'c' gives way.
  const Case cases[] = {
      {"the slower of two crawlers", 32 * K,
       {{'a', Phase::writing, 0, 0, {{0, 20, 4 * K}}}, {'b', Phase::writing, 0, 0, {{0, 20, 2 * K}}}}, 20, 'b'},
      {"a writer over the rate keeps its place, the crawler gives way", 32 * K,
       {{'f', Phase::writing, 0, 0, {{0, 20, 64 * K}}}, {'c', Phase::writing, 0, 0, {{0, 20, 8 * K}}}}, 20, 'c'},
      {"writers all over the rate: none gives way", 32 * K,
       {{'f', Phase::writing, 0, 0, {{0, 20, 64 * K}}}, {'g', Phase::writing, 0, 0, {{0, 20, 17 * K}}}}, 20,
       std::nullopt},
      {"a burst older than the window no longer counts", 32 * K,
       {{'a', Phase::writing, 0, 0, {{0, 1, 8 << 20}, {1, 20, K}}}, {'b', Phase::writing, 0, 0, {{0, 20, 8 * K}}}},
       20, 'a'},
      {"a peer that took nothing for the whole window crawls at 0", 32 * K,
       {{'a', Phase::writing, 0, 0, {{0, 2, 8 << 20}}}, {'b', Phase::writing, 0, 0, {{0, 20, 2 * K}}}}, 20, 'a'},
      {"an answer that just began is not judged yet", 32 * K,
       {{'n', Phase::writing, 0, 19.5, {}}, {'c', Phase::writing, 0, 0, {{0, 20, 8 * K}}}}, 20, 'c'},
      {"a young connection is judged over its own life", 32 * K,
       {{'y', Phase::writing, 16, 16, {{16, 16.5, 200 * K}}}, {'c', Phase::writing, 0, 0, {{0, 20, 12 * K}}}}, 20,
       'c'},
      {"an idle connection gives way before any crawler", 32 * K,
       {{'c', Phase::writing, 0, 0, {{0, 20, K}}}, {'i', Phase::idle, 0, 0, {}}}, 20, 'i'},
      {"a crawler gives way before a request under way", 32 * K,
       {{'p', Phase::params, 0, 0, {}}, {'c', Phase::writing, 0, 0, {{0, 20, K}}}}, 20, 'c'},
      {"a rate of 0: no writer gives way, a request under way does", 0,
       {{'c', Phase::writing, 0, 0, {}}, {'p', Phase::params, 0, 0, {}}}, 20, 'p'},
      {"a rate of 0 and only writers: none gives way", 0,
       {{'c', Phase::writing, 0, 0, {}}, {'d', Phase::writing, 0, 0, {{0, 20, 1}}}}, 20, std::nullopt},
  };
  for (const Case& c : cases) {
    fcgi::Settings settings;
    settings.min_send_rate = c.min_rate;
    // Each case runs twice. With one place spare the table is not full, and room is made without
    // closing anyone. At the exact count the rate rule picks who goes.
    for (std::size_t limit : {c.readers.size() + 1, c.readers.size()}) {
      fcgi::ConnectionTable table(settings, limit);
      for (const Reader& r : c.readers) {
        fcgi::Entry& e = table.add(std::make_unique<Named>(r.name), at(r.accepted));
        e.phase = r.phase;
        e.writing_since = at(r.writing_since);
        for (const Taking& t : r.taken) {
          // `to` is excluded: {0, 20} gives takes at 0, 0.5, …, 19.5.
          for (double s = t.from; s < t.to; s += 0.5) table.bytes_taken(e, t.bytes, at(s));
        }
      }
      const std::string all = names_in(table);
      // The write deadline stands: nobody here is past it.
      table.drop_expired(at(c.now));
      EXPECT_EQ(names_in(table), all) << c.name;
      if (limit > c.readers.size()) {
        EXPECT_TRUE(table.make_room(at(c.now))) << c.name;
        EXPECT_EQ(names_in(table), all) << c.name << ": closed below the limit";
        continue;
      }
      std::optional<char> gives_way;
      if (auto i = table.gives_way(at(c.now))) gives_way = test::name_of(table[*i]);
      EXPECT_EQ(gives_way, c.gives_way) << c.name;
      // Making room succeeds exactly when someone gives way, and that one is closed.
      EXPECT_EQ(table.make_room(at(c.now)), c.gives_way.has_value()) << c.name;
      std::string left = all;
      // `std::erase` on a string removes every occurrence of the character; each name here is a
      // single, distinct letter.
      if (c.gives_way) std::erase(left, *c.gives_way);
      EXPECT_EQ(names_in(table), left) << c.name;
    }
  }
}

TEST(ConnectionTable, a_full_table_that_nobody_leaves_looks_again_within_a_second_while_writers_may_come_to_crawl) {
  fcgi::Settings settings;
  fcgi::ConnectionTable table(settings, 2);
  // Two writers fill a table of two. Each peer took 1 MB at 0.5 s, far above any rate minimum, so
  // neither gives way.
  fcgi::Entry& a = table.add(std::make_unique<Named>('a'), at(0));
  fcgi::Entry& b = table.add(std::make_unique<Named>('b'), at(0));
  table.set_phase(a, Phase::writing, at(0));
  table.set_phase(b, Phase::writing, at(0));
  table.bytes_taken(a, 1 << 20, at(0.5));
  table.bytes_taken(b, 1 << 20, at(0.5));
  // Full and nobody leaving, so nothing new can be taken at 2 s.
  EXPECT_FALSE(table.can_take(at(2)));
  // With the rate rule on, the next wake is one second later, at 3 s, as a writer may have begun
  // to crawl by then.
  EXPECT_EQ(table.next_deadline(at(2)), at(3));
  // Without the rate rule, only the write deadline wakes it.
  settings.min_send_rate = 0;
  // The only deadline left is the write timeout, counted from the last take at 0.5 s.
  EXPECT_EQ(table.next_deadline(at(2)), at(0.5) + settings.write_timeout);
}

TEST(ConnectionTable, the_connection_limit_fits_the_open_files_limit) {
  struct Case {
    std::size_t max;
    bool set;  // by the operator
    std::uint64_t open_files;
    // Zero marks a case in which `fit_connections` is expected to throw.
    std::size_t connections;  // 0: a start-up failure
    bool lowered;
  };
  // The cases expect (open files − 32) / 2 connections at most, rounded down. 2 × 1024 + 32 files
  // fit 1024, one file fewer gives 1023, and 1024 files give 496. A maximum set by the operator is
  // never lowered: 5000 in 4096 files and 1 in 32 fail instead.
  const Case cases[] = {
      {1024, false, 1u << 20, 1024, false},  {1024, false, 2 * 1024 + 32, 1024, false},
      {1024, false, 2 * 1024 + 31, 1023, true}, {1024, false, 1024, 496, true},
      {5000, true, 1u << 20, 5000, false},    {5000, true, 4096, 0, false},
      {1, true, 32, 0, false},                {1024, false, UINT64_MAX, 1024, false},
  };
  for (const Case& c : cases) {
    fcgi::Settings settings;
    settings.max_connections = c.max;
    settings.max_connections_set = c.set;
    // The name in failure messages, e.g. "5000 set in 4096".
    const std::string name = std::to_string(c.max) + (c.set ? " set" : "") + " in " + std::to_string(c.open_files);
    if (c.connections == 0) {
      // A set maximum that does not fit is a start-up failure, reported as `base::Error`.
      EXPECT_THROW(fcgi::fit_connections(settings, c.open_files), base::Error) << name;
      continue;
    }
    const fcgi::ConnectionLimit limit = fcgi::fit_connections(settings, c.open_files);
    EXPECT_EQ(limit.connections, c.connections) << name;
    // `lowered` is expected only when the maximum that was not set had to shrink below its value.
    EXPECT_EQ(limit.lowered, c.lowered) << name;
  }
}

}  // namespace
