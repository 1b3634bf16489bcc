// The program's web module: its action table and its three handlers.
#pragma once

#include <memory>

#include "cgi/web_module.h"
#include "host/host.h"
#include "memo/allowed_directories.h"

namespace app {

// The program's web module: the memo actions and the balance sheets.
class Actions : public cgi::WebModule {
 public:
  // The actions, in this order: getmemo (/getmemo), setmemo (/setmemo),
  // balancete (/balancete). Files are found on `drives`, memos held to
  // `allowed`; both must outlive the module.
  Actions(const host::Drives& drives, const memo::AllowedDirectories& allowed) noexcept;

  // Answers the memo of the customer named by the body fields "path" and
  // "cnpj", or the message of whatever failed.
  void get_memo(cgi::Request& request, cgi::Response& response);

  // Stores the body field "memo" as that customer's memo and answers the
  // success message, or the message of whatever failed.
  void set_memo(cgi::Request& request, cgi::Response& response);

  // Answers the balance sheet named by the query fields ano, loja, mes, dia,
  // tagnome and tagnumero, or the not-found message. Other failures leave
  // the handler and become the action error page.
  void get_balance_sheet(cgi::Request& request, cgi::Response& response);

 private:
  const host::Drives& drives_;
  const memo::AllowedDirectories& allowed_;
};

}  // namespace app
