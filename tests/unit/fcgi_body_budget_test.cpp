// The body budget's rule, checked on table entries as the loop keeps them,
// without a connection: who is read from while the budget is spent and
// while it is not, the one request let past it, and the share a handled
// request gives back at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fcgi/body_budget.h"
#include "fcgi_entries.h"

namespace {

using fcgi::Phase;

// A connection as the budget sees it: where it stands, when its request
// began (in seconds from the start) and what the request holds.
struct Held {
  char name;
  Phase phase;
  int began;
  std::size_t bytes;
};

fcgi::Entry& add(fcgi::ConnectionTable& table, const Held& conn) {
  const fcgi::Clock::time_point start{};
  fcgi::Entry& e = table.add(std::make_unique<test::Named>(conn.name), start);
  e.phase = conn.phase;
  e.began = start + std::chrono::seconds(conn.began);
  e.held = conn.bytes;
  return e;
}

// The names of the connections the loop reads from now.
std::string readers(const fcgi::ConnectionTable& table, const fcgi::BodyBudget& budget) {
  return test::names_in(table, [&budget](const fcgi::Entry& e) { return budget.may_read(e); });
}

TEST(BodyBudget, once_spent_only_idle_connections_and_the_oldest_request_are_read) {
  struct Case {
    const char* name;
    std::vector<Held> conns;
    std::string read;  // who is read from, with a budget of 100 bytes
    bool spent;
  };
  const Case cases[] = {
      {"under the budget, every connection",
       {{'a', Phase::body, 0, 40}, {'p', Phase::params, 1, 50}, {'i', Phase::idle, 0, 0}}, "api", false},
      {"spent: the idle ones, and the request begun longest ago",
       {{'a', Phase::body, 2, 60}, {'b', Phase::body, 1, 40}, {'i', Phase::idle, 0, 0}, {'p', Phase::params, 3, 5}},
       "bi", true},
      {"a request still sending its PARAMS may be the oldest",
       {{'p', Phase::params, 0, 30}, {'b', Phase::body, 1, 80}}, "p", true},
      {"reaching the budget exactly spends it", {{'a', Phase::body, 0, 50}, {'b', Phase::body, 1, 50}}, "a", true},
      {"what an answer's connection holds counts, but it is never let past",
       {{'w', Phase::writing, 0, 120}, {'b', Phase::body, 5, 10}}, "b", true},
      {"spent with nothing receiving: the idle ones alone",
       {{'w', Phase::writing, 0, 120}, {'i', Phase::idle, 0, 0}}, "i", true},
  };
  fcgi::Settings settings;
  for (const Case& c : cases) {
    fcgi::ConnectionTable table(settings, c.conns.size());
    for (const Held& conn : c.conns) add(table, conn);
    fcgi::BodyBudget budget(100);
    budget.measure(table);
    EXPECT_EQ(budget.spent(), c.spent) << c.name;
    EXPECT_EQ(readers(table, budget), c.read) << c.name;
  }
}

TEST(BodyBudget, a_handled_request_frees_its_share_at_once_and_the_next_oldest_goes_past) {
  fcgi::Settings settings;
  fcgi::ConnectionTable table(settings, 4);
  fcgi::Entry& a = add(table, {'a', Phase::body, 0, 70});
  fcgi::Entry& b = add(table, {'b', Phase::body, 1, 40});
  add(table, {'c', Phase::params, 2, 0});
  add(table, {'i', Phase::idle, 0, 0});
  fcgi::BodyBudget budget(100);
  budget.measure(table);
  EXPECT_EQ(readers(table, budget), "ai");

  // More of a's body arrives: still the one let past.
  budget.adjust(70, 90);
  a.held = 90;
  EXPECT_EQ(readers(table, budget), "ai");

  // a's request is handled: its share is back before the next measure, and
  // every connection is read from in the same turn.
  budget.adjust(90, 0);
  a.held = 0;
  a.phase = Phase::writing;
  EXPECT_FALSE(budget.spent());
  EXPECT_EQ(readers(table, budget), "abci");

  // The budget spent again: the request let past is now the oldest one
  // still receiving.
  b.held = 120;
  budget.measure(table);
  EXPECT_EQ(readers(table, budget), "bi");

  // Once its connection is gone, the next oldest takes its place.
  table.remove(1);
  table[1].held = 150;  // c
  budget.measure(table);
  EXPECT_EQ(readers(table, budget), "ci");
}

}  // namespace
