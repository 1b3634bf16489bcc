// Action dispatch and the action error page.

#include "cgi/web_module.h"

#include <utility>

#include "cgi/failure_log.h"
#include "base/error.h"

namespace cgi {

std::string action_error_page(std::string_view message, std::string_view path_info) {
  // The message and the path info come from the caller (a field value, the
  // URL): escaped, they can only ever be text on the page.
  std::string page = "<html><body><h1>Internal Application Error</h1>\r\n<p>";
  append_html_escaped(page, message);
  page += "\r\n<p><hr width=\"100%\"><i>";
  append_html_escaped(page, path_info);
  page += "</i></body></html>";
  return page;
}

namespace {

// The failure log's line for a refused request: what the browser said, so
// that an operator can tell an attack from an origin to trust.
std::string refusal_message(const BrowserHeaders& headers) {
  std::string message(kCrossOriginRefused);
  const char* between = " (";
  for (auto [name, value] : {std::pair{"Sec-Fetch-Site: ", headers.sec_fetch_site},
                             std::pair{"Origin: ", headers.origin}, std::pair{"Host: ", headers.host}}) {
    if (value.empty()) continue;
    message += between;
    message += name;
    message += value;
    between = ", ";
  }
  if (*between == ',') message += ')';
  return message;
}

}  // namespace

bool WebModule::dispatch(Request& request, Response& response) {
  if (response.sent()) return true;
  for (const ActionItem& item : actions_) {
    if (!path_matches(item.path_info, request.path_info())) continue;
    const BrowserHeaders browser = request.browser_headers();
    if (refused_as_cross_origin(request.method(), browser, trusted_origins_)) {
      request.failure_log().write(item.name, refusal_message(browser));
      response.set_status(403, "Forbidden");
      response.set_content(std::string(kCrossOriginRefused));
      return true;
    }
    try {
      item.on_action(*this, request, response);
    } catch (const std::exception& e) {
      request.failure_log().write(item.name, base::message_of(e));
      if (!response.sent()) {
        response.set_status(500, "Internal Server Error");
        response.set_content(action_error_page(base::message_of(e), request.path_info()));
      }
    }
    return true;
  }
  return false;
}

}  // namespace cgi
