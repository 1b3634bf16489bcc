// A run from start to end: the request is built, a fresh web module
// dispatches it, the response is sent, and any failure outside an action is
// answered with the server-error page.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cgi/request.h"
#include "cgi/response.h"
#include "cgi/web_module.h"

namespace cgi {

// The process environment: a CGI run's request, and the settings, are
// read from it. The variables the program reads are named when it is made
// and taken in one walk of the environment, their values not copied; a
// name it was not given is looked up in the environment when asked for.
class ProcessEnvironment final : public Environment {
 public:
  // Takes the values of the variables named in `lists` (a name may stand
  // in more than one); the names must outlive it. Without names every
  // lookup goes to the environment. Never throws.
  explicit ProcessEnvironment(std::initializer_list<std::span<const std::string_view>> lists = {}) noexcept;

  std::string_view get(std::string_view name) const override;

 private:
  // An open-addressed table of the names, by size and three of their
  // letters; it holds up to kMostNames of them, and a name past those is
  // looked up in the environment instead.
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMostNames = 48;
  struct Slot {
    std::string_view name;   // empty: a free slot
    const char* value;       // nullptr: not set
  };
  static std::size_t slot_of(std::string_view name) noexcept;
  const Slot* find(std::string_view name) const noexcept;

  Slot slots_[kSlots] = {};
};

// Makes a fresh web module for each request.
using ModuleFactory = std::function<std::unique_ptr<WebModule>()>;

// The program's own step at start-up, taken once the standard streams are
// ready and before any request is read: main() gives the confinement (its
// settings are checked before the run begins). Throws when the program
// cannot go on; that is a start-up failure.
using StartUp = std::function<void()>;

// The server-error page as written: the header block, whose reason phrase
// is the message itself, and the page naming the exception's class.
std::string server_error_page(std::string_view class_name, std::string_view message);

// Serves one request read from `env` and `input` and writes the answer to
// `output`: nothing at all when no action takes the request. Never throws;
// a failure to write the answer ends it quietly.
void handle_request(const Environment& env, Input& input, Output& output, const ModuleFactory& make_module);

// The CGI program: start-up (`start_up` last, when given), then one request
// from `env`, the process environment, and the standard streams. Returns
// the exit code: 0, or 1 when start-up failed (with a message on standard
// error).
int run(const Environment& env, const ModuleFactory& make_module, const StartUp& start_up = nullptr);

}  // namespace cgi
