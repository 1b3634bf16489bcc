// ZorvanWebServerMemo: a CGI program that stores and returns customer memos
// and publishes balance-sheet files. The web server starts it once for each
// request; it answers on standard output and exits. Started on a listener
// instead (FastCGI), it serves request after request over connections. Run
// by a person, outside any server, it says what it is.

#include "app/about.h"
#include "app/uwm.h"
#include "cgi/application.h"
#include "fcgi/server.h"
#include "host/serving.h"

int main(int argc, char** argv) {
  if (host::input_is_listener()) return fcgi::run(&app::TWM::create, &app::TWM::confine);
  // Arguments count only here: a server passes a query string without "="
  // as arguments, and a server always sets the CGI variables.
  if (!app::started_by_a_server()) return app::run_for_a_person(argc, argv);
  return cgi::run(&app::TWM::create, &app::TWM::confine);
}
