// Action dispatch and the action error page.

#include "cgi/web_module.h"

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

bool WebModule::dispatch(Request& request, Response& response) {
  if (response.sent()) return true;
  for (const ActionItem& item : actions_) {
    if (!path_matches(item.path_info, request.path_info())) continue;
    try {
      item.on_action(request, response);
    } catch (const std::exception& e) {
      log_failure(item.name, base::message_of(e));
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
