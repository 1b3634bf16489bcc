// ZorvanWebServerMemo: a CGI program that stores and returns customer memos
// and publishes balance-sheet files. The web server starts it once for each
// request; it answers on standard output and exits. Started on a listener
// instead (FastCGI), it serves request after request over connections. Run
// by a person, outside any server, it says what it is.

#include <exception>
#include <memory>

#include "app/about.h"
#include "app/check.h"
#include "app/actions.h"
#include "app/settings.h"
#include "balancete/balancete.h"
#include "cgi/application.h"
#include "cgi/failure_log.h"
#include "fcgi/server.h"
#include "host/host.h"
#include "host/serving.h"
#include "memo/allowed_directories.h"

namespace {

// Whether the settings `mode` uses hold good values; when not, the first
// bad one is reported as a start-up failure, before the run begins.
bool settings_hold(const app::Settings& settings, app::Mode mode) noexcept {
  try {
    app::require_good_values(settings, mode);
    return true;
  } catch (const std::exception& e) {
    cgi::report_start_up_failure(e);
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A listener handed over by the service manager is taken first: its
  // variables leave the environment then.
  const bool listener = host::input_is_listener();
  // The environment, walked once for every variable the program reads: the
  // settings, the variables that show a server started it, and a CGI
  // request's own.
  const cgi::ProcessEnvironment env({app::setting_names(), app::kServerVariables, cgi::kRequestVariables});
  // Read once, and handed down from here: nothing below main() reads a
  // setting or keeps one of its own.
  const app::Settings settings = app::read_settings(env);
  const host::Drives drives(settings.drives);
  const memo::AllowedDirectories allowed = memo::AllowedDirectories::trusted(drives, settings.memo_dirs);
  const cgi::ModuleFactory make_module = [&drives, &allowed, &settings] {
    auto module = std::make_unique<app::Actions>(drives, allowed);
    module->trust_origins(settings.trusted_origins);
    return module;
  };
  // Once the streams are ready and before any request is read, the process
  // is held to what the actions need: memos in the allowed directories,
  // balance sheets to read.
  const cgi::StartUp confine = [&drives, &allowed] { memo::confine(drives, allowed, balancete::kRoot); };

  if (listener) {
    if (!settings_hold(settings, app::Mode::fastcgi)) return 1;
    return fcgi::run(settings.fastcgi, make_module, confine);
  }
  // Arguments count only here: a server passes a query string without "="
  // as arguments, and a server always sets the CGI variables.
  if (!host::input_is_socket() && !app::started_by_a_server(env)) {
    if (argc == 2 && std::string_view(argv[1]) == "--check") return app::run_configuration_check();
    return app::run_for_a_person(argc, argv);
  }
  if (!settings_hold(settings, app::Mode::cgi)) return 1;
  return cgi::run(env, make_module, confine);
}
