// Connections as the loop's rules see them, for the tables of those rules:
// a table entry with a one-letter name, and the names of a table's entries.
#pragma once

#include <string>

#include "fcgi/connection_table.h"

namespace test {

struct Named final : fcgi::Entry {
  explicit Named(char n) : name(n) {}
  char name;
};

inline char name_of(const fcgi::Entry& e) { return static_cast<const Named&>(e).name; }

// The names of the entries of `table` that `pick` picks, in table order.
template <class Pick>
std::string names_in(const fcgi::ConnectionTable& table, Pick pick) {
  std::string names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (pick(table[i])) names += name_of(table[i]);
  }
  return names;
}

inline std::string names_in(const fcgi::ConnectionTable& table) {
  return names_in(table, [](const fcgi::Entry&) { return true; });
}

}  // namespace test
