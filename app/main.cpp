// ZorvanWebServerMemo: a CGI program that stores and returns customer memos
// and publishes balance-sheet files. The web server starts it once for each
// request; it answers on standard output and exits.

#include "app/uwm.h"
#include "cgi/application.h"

int main() { return cgi::run_cgi(&app::TWM::create); }
