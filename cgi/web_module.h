// The web module: an ordered table of actions, each chosen by the request's
// path info, and the dispatch that runs the first one that takes the request.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cgi/cross_origin.h"
#include "cgi/html.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "base/ascii.h"

namespace cgi {

class WebModule;

// An action's handler: it sets the response for the request, on behalf of
// the module whose table names it.
using ActionHandler = void (*)(WebModule& module, Request& request, Response& response);

// One row of a module's action table.
struct ActionItem {
  std::string_view name;       // the name its failure log lines give it
  std::string_view path_info;  // the path info that selects it
  ActionHandler on_action;
};

// The handler that runs `member`, a handler of the module class that
// declares it: &member_action<&Module::handler> in that module's table.
template <class Member>
struct MemberOf;
template <class Module>
struct MemberOf<void (Module::*)(Request&, Response&)> {
  using type = Module;
};
template <auto member>
void member_action(WebModule& module, Request& request, Response& response) {
  (static_cast<typename MemberOf<decltype(member)>::type&>(module).*member)(request, response);
}

// Whether a request's path info selects an action's: the whole string,
// ASCII letters matching their capitals, every other byte only itself.
inline bool path_matches(std::string_view action_path, std::string_view path_info) noexcept {
  return base::ascii::equal_ignoring_case(action_path, path_info);
}

// The page that answers an exception leaving a handler, with the message and
// the path info HTML-escaped.
std::string action_error_page(std::string_view message, std::string_view path_info);

// The answer to a browser's request from another site.
inline constexpr std::string_view kCrossOriginRefused = "Cross-origin request refused";

class WebModule {
 public:
  // A module with the action table `actions`, which must outlive it: a
  // constant table, made once, so that a request builds nothing it does
  // not use. Without one it takes no request.
  explicit WebModule(std::span<const ActionItem> actions = {}) noexcept : actions_(actions) {}
  virtual ~WebModule() = default;

  std::span<const ActionItem> actions() const noexcept { return actions_; }

  // Runs the first action in table order whose path info the request's
  // selects, and answers whether there was one. A browser's request from
  // another site is refused instead, before the action reads anything:
  // status 403 and kCrossOriginRefused, and a line in the failure log. An
  // exception that leaves the handler becomes the action error page with
  // status 500. Throws std::bad_alloc only.
  bool dispatch(Request& request, Response& response);

  // The origins whose requests from other sites are taken (none at first).
  void trust_origins(TrustedOrigins origins) { trusted_origins_ = std::move(origins); }

 private:
  std::span<const ActionItem> actions_;
  TrustedOrigins trusted_origins_;
};

}  // namespace cgi
