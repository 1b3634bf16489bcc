// A run by a person: when the program counts as started by a server, and
// what it answers to its arguments otherwise.

#include "app/about.h"

#include <string>
#include <vector>

#include "cgi_fakes.h"

namespace {

// Each of these, set and not empty, is a run that a server started: the
// answer then goes out byte for byte, whatever the arguments.
TEST(About, any_server_variable_means_a_server_run) {
  const char* const names[] = {"GATEWAY_INTERFACE", "REQUEST_METHOD",  "SERVER_PROTOCOL", "SERVER_SOFTWARE",
                               "SERVER_NAME",       "PATH_INFO",       "QUERY_STRING",    "CONTENT_LENGTH",
                               "HTTP_CONTENT_LENGTH", "CONTENT_TYPE",  "SCRIPT_NAME",     "SCRIPT_FILENAME",
                               "REQUEST_URI",       "REMOTE_ADDR",     "LISTEN_FDS"};
  for (const char* name : names) {
    EXPECT_TRUE(app::started_by_a_server(test::FakeEnvironment{{name, "x"}})) << name;
    EXPECT_FALSE(app::started_by_a_server(test::FakeEnvironment{{name, ""}})) << name << " empty";
  }
  EXPECT_FALSE(app::started_by_a_server(test::FakeEnvironment{}));
  EXPECT_FALSE(app::started_by_a_server(
      test::FakeEnvironment{{"PATH", "/usr/bin"}, {"HOME", "/root"}, {"ZORVAN_DRIVES", "/srv"}, {"TERM", "xterm"}}));
}

TEST(About, answers_to_arguments) {
  const std::string version = app::version_line();
  struct Case {
    std::vector<std::string_view> args;
    int exit_code;
    const char* out_starts;  // nullptr: nothing on standard output
    const char* err_holds;   // nullptr: nothing on standard error
  };
  const Case cases[] = {
      {{}, 2, nullptr, "Usage: ZorvanWebServerMemo [--help | --version | --check]"},
      {{"--version"}, 0, "ZorvanWebServerMemo ", nullptr},
      {{"--help"}, 0, "ZorvanWebServerMemo ", nullptr},
      {{"-h"}, 0, "ZorvanWebServerMemo ", nullptr},
      {{"-v"}, 2, nullptr, "unknown argument '-v'"},
      {{"--help", "x"}, 2, nullptr, "unknown argument 'x'"},
      {{"--help", "--help"}, 2, nullptr, "one argument at most"},
      {{""}, 2, nullptr, "unknown argument ''"},
  };
  for (const Case& c : cases) {
    app::PersonAnswer a = app::answer_person(c.args);
    std::string input;
    for (std::string_view arg : c.args) {
      input += '[';
      input.append(arg);
      input += ']';
    }
    EXPECT_EQ(a.exit_code, c.exit_code) << input;
    if (c.out_starts == nullptr) {
      EXPECT_EQ(a.out, "") << input;
    } else {
      EXPECT_EQ(a.out.rfind(c.out_starts, 0), 0u) << input << " out: " << a.out;
    }
    if (c.err_holds == nullptr) {
      EXPECT_EQ(a.err, "") << input;
    } else {
      EXPECT_NE(a.err.find(c.err_holds), std::string::npos) << input << " err: " << a.err;
      EXPECT_NE(a.err.find(version + "\n"), std::string::npos) << input << " err: " << a.err;
    }
  }
  EXPECT_EQ(app::answer_person(std::vector<std::string_view>{"--version"}).out, version + "\n");
  // The version is the project's, x.y.z.
  EXPECT_TRUE(version.size() > 20 && version.find('.') != std::string::npos) << version;
}

}  // namespace
