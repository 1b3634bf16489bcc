// ZorvanWebServerMemo: a CGI program that stores and returns customer memos
// and publishes balance-sheet files. The web server starts it once for each
// request; it answers on standard output and exits. Started on a listener
// instead (FastCGI), it serves request after request over connections.

#include "app/uwm.h"
#include "cgi/application.h"
#include "fcgi/server.h"
#include "host/host.h"

int main() {
  if (host::input_is_listener()) return fcgi::run(&app::TWM::create, &app::TWM::confine);
  return cgi::run_cgi(&app::TWM::create, &app::TWM::confine);
}
