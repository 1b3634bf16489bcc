// The FastCGI mode: the program serves requests from the web server over
// connections on the listener it was started with, one request at a time
// per process, each request answered exactly as a CGI run would answer it,
// and each answer written as its peer takes it.
#pragma once

#include "cgi/application.h"
#include "fcgi/settings.h"

namespace fcgi {

// The program in its FastCGI mode: serves connections from the listener
// until it is asked to stop (SIGTERM) or the listener is closed, finishing
// the request in hand; with ZORVAN_WORKERS, in that many worker processes.
// One process keeps many connections (one on Windows), handles a request
// from whichever has one complete, and writes each answer as its peer takes
// it. `start_up`, when given, runs once before the first connection is
// taken and before any worker is started, so that every worker inherits
// what it did. Returns the exit code: 0, or 1 when start-up failed (with a
// message on standard error).
int run(const Settings& settings, const cgi::ModuleFactory& make_module, const cgi::StartUp& start_up = nullptr);

}  // namespace fcgi
