// The web module of the program: its action table and its three handlers.
#pragma once

#include <memory>

#include "cgi/web_module.h"

namespace app {

class TWM : public cgi::WebModule {
 public:
  // The actions, in this order: getmemo (/getmemo), setmemo (/setmemo),
  // balancete (/balancete).
  TWM();

  // Answers the memo of the customer named by the body fields "path" and
  // "cnpj", or the message of whatever failed.
  void WMgetmemoAction(cgi::Request& request, cgi::Response& response, bool& handled);

  // Stores the body field "memo" as that customer's memo and answers the
  // success message, or the message of whatever failed.
  void WMsetmemoAction(cgi::Request& request, cgi::Response& response, bool& handled);

  // Answers the balance sheet named by the query fields ano, loja, mes, dia,
  // tagnome and tagnumero, or the not-found message. Other failures leave
  // the handler and become the action error page.
  void WMbalanceteAction(cgi::Request& request, cgi::Response& response, bool& handled);

  static std::unique_ptr<cgi::WebModule> create() { return std::make_unique<TWM>(); }

  // Before the process reads a request: takes the origins trusted to send
  // requests from other sites (ZORVAN_TRUSTED_ORIGINS), which every module
  // created afterwards refuses no request from, and holds the process to
  // what the actions may need when the operator lists the memo directories
  // (ZORVAN_MEMO_DIRS): memos within those directories, balance sheets to
  // read. Throws Error when a setting is wrong or the confinement cannot be
  // set up.
  static void start_up();
};

}  // namespace app
