// The process environment as the frame and the settings read it
// (cgi::ProcessEnvironment): the variables it was made with, taken in one
// walk, must read exactly as a lookup in the environment reads them, and
// so must every other name.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/application.h"
#include "host/host.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

void set_variable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_variable(const std::string& name) {
#if defined(_WIN32)
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

// Sets the variables for the life of a test and removes them after.
class Variables {
 public:
  explicit Variables(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [name, value] : vars_) set_variable(name, value);
  }
  ~Variables() {
    for (const auto& [name, value] : vars_) unset_variable(name);
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

}  // namespace

TEST(ProcessEnvironment, reads_as_the_environment_does) {
  const Variables vars({{"ZORVAN_ENV_TEST_METHOD", "POST"},
                        {"ZORVAN_ENV_TEST_QUERY", "a=1&b=2"},  // a value holding "="
                        {"ZORVAN_ENV_TEST_EMPTY", ""},
                        {"ZORVAN_ENV_TEST_UNLISTED", "x"},
                        {"ZORVAN_ENV_TEST_D", "d"}});
  // Lists that repeat a name, name one that is not set, and leave some out.
  const std::string_view first[] = {"ZORVAN_ENV_TEST_METHOD", "ZORVAN_ENV_TEST_QUERY", "ZORVAN_ENV_TEST_ABSENT",
                                    "ZORVAN_ENV_TEST_EMPTY", ""};
  const std::string_view second[] = {"ZORVAN_ENV_TEST_QUERY", "ZORVAN_ENV_TEST_D"};
  const cgi::ProcessEnvironment listed({first, second});
  const cgi::ProcessEnvironment unlisted;
  const char* const asked[] = {
      "ZORVAN_ENV_TEST_METHOD", "ZORVAN_ENV_TEST_QUERY", "ZORVAN_ENV_TEST_ABSENT", "ZORVAN_ENV_TEST_EMPTY",
      "ZORVAN_ENV_TEST_D",      "ZORVAN_ENV_TEST_UNLISTED",
      // Another case: one variable on Windows, none on POSIX.
      "zorvan_env_test_method", "Zorvan_Env_Test_D",
      // A prefix and a longer name of a listed one.
      "ZORVAN_ENV_TEST_", "ZORVAN_ENV_TEST_DD", ""};
  for (const char* name : asked) {
    const std::string want(host::environment(name));
    EXPECT_EQ(std::string(listed.get(name)), want) << "listed, " << name;
    EXPECT_EQ(std::string(unlisted.get(name)), want) << "unlisted, " << name;
  }
  EXPECT_EQ(listed.get("ZORVAN_ENV_TEST_QUERY"), "a=1&b=2");
  EXPECT_EQ(listed.get("ZORVAN_ENV_TEST_D"), "d");
}

TEST(ProcessEnvironment, more_names_than_its_table_holds) {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> names;
  for (int i = 0; i < 80; ++i) {
    names.push_back("ZORVAN_ENV_TEST_" + std::to_string(i));
    if (i % 3 != 0) set.emplace_back(names.back(), "value " + std::to_string(i));
  }
  const Variables vars(set);
  const std::vector<std::string_view> views(names.begin(), names.end());
  const cgi::ProcessEnvironment env({views});
  for (const std::string& name : names) {
    EXPECT_EQ(std::string(env.get(name)), std::string(host::environment(name.c_str()))) << name;
  }
}

#if !defined(_WIN32)
TEST(ProcessEnvironment, first_of_two_equal_names_wins) {
  // Only a program that builds its own environment can hold a name twice;
  // a lookup finds the first, and so must the walk.
  char one[] = "ZORVAN_ENV_TEST_TWICE=first";
  char two[] = "ZORVAN_ENV_TEST_TWICE=second";
  char other[] = "ZORVAN_ENV_TEST_OTHER=o";
  char none[] = "ZORVAN_ENV_TEST_NO_EQUALS";
  char* entries[] = {none, one, other, two, nullptr};
  char** const saved = environ;
  environ = entries;
  const std::string_view names[] = {"ZORVAN_ENV_TEST_TWICE", "ZORVAN_ENV_TEST_NO_EQUALS", "ZORVAN_ENV_TEST_OTHER"};
  const cgi::ProcessEnvironment env({names});
  const std::string twice(env.get("ZORVAN_ENV_TEST_TWICE"));
  const std::string looked_up(host::environment("ZORVAN_ENV_TEST_TWICE"));
  const std::string no_equals(env.get("ZORVAN_ENV_TEST_NO_EQUALS"));
  environ = saved;
  EXPECT_EQ(twice, "first");
  EXPECT_EQ(looked_up, "first");
  EXPECT_EQ(no_equals, "");
  EXPECT_EQ(env.get("ZORVAN_ENV_TEST_OTHER"), "o");
}
#endif
