# shellcheck shell=bash
# Shell helpers that put the program behind a real web server: a free port on
# 127.0.0.1, lighttpd and Apache httpd configurations of our own (mod_cgi),
# starting a server in the background and stopping it again.
# Sourced by scripts/run, tests/e2e/run and bench/run (bash).

# find_sbin_program NAME: prints the path of NAME from PATH or, failing that,
# from the system directories that Debian keeps off an ordinary user's PATH
# (/usr/sbin holds lighttpd and apache2).
find_sbin_program() {
  local dir
  if command -v "$1" 2>/dev/null; then return 0; fi
  for dir in /usr/local/sbin /usr/sbin /sbin; do
    if [[ -x "$dir/$1" && ! -d "$dir/$1" ]]; then
      echo "$dir/$1"
      return 0
    fi
  done
  return 1
}

# Whether something accepts connections on 127.0.0.1:PORT.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a port on 127.0.0.1 that nothing listens on. A server started on it
# can still lose a race for it: start_server then fails and the caller picks
# another one.
pick_port() {
  local port _
  for _ in $(seq 1 200); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if ! port_in_use "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found on 127.0.0.1" >&2
  return 1
}

# Configuration files cannot quote every byte; refuse the ones they cannot.
check_config_path() {
  case "$1" in
    *[\"\\\'\ $'\n'$'\t']*) echo "unsupported character in path: $1" >&2; return 1 ;;
  esac
}

# write_lighttpd_conf FILE PORT DOCUMENT_ROOT DRIVES [ERROR_LOG]
# Every file under DOCUMENT_ROOT/cgi-bin/ runs as a CGI program, so that
# /cgi-bin/ZorvanWebServerMemo/getmemo runs it with PATH_INFO=/getmemo.
write_lighttpd_conf() {
  local file=$1 port=$2 docroot=$3 drives=$4 errorlog=${5:-}
  check_config_path "$docroot" && check_config_path "$drives" || return 1
  {
    echo "server.document-root = \"$docroot\""
    echo "server.bind = \"127.0.0.1\""
    echo "server.port = $port"
    echo 'server.modules = ("mod_cgi", "mod_setenv")'
    # lighttpd normalises URLs by default, which also rewrites the query
    # string (an undecodable "%zz" arrives as "%25zz", "%41" as "A"). The
    # program decodes its fields itself and must see them as sent. Paths are
    # still decoded and folded for the file lookup.
    echo 'server.http-parseopts = ("url-normalize" => "disable")'
    # The host layer maps drive C: to $ZORVAN_DRIVES/c; mod_cgi passes the
    # CGI variables only, so the variable is set for the program here.
    echo "setenv.add-environment = (\"ZORVAN_DRIVES\" => \"$drives\")"
    echo '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }'
    if [[ -n "$errorlog" ]]; then
      check_config_path "$errorlog" || return 1
      echo "server.errorlog = \"$errorlog\""
    fi
  } >"$file"
}

# write_apache_conf FILE PORT SERVER_ROOT CGI_DIR DRIVES [cgi|cgid]
# A private Apache httpd with everything under SERVER_ROOT: /cgi-bin/NAME/ACTION
# runs CGI_DIR/NAME with PATH_INFO=/ACTION. With cgi (the default) the prefork
# MPM and mod_cgi; with cgid the event MPM and mod_cgid, whose daemon starts
# the CGI programs (what Debian's "a2enmod cgi" picks for a threaded MPM). As
# root the children run as www-data: Apache refuses to serve as root.
write_apache_conf() {
  local file=$1 port=$2 serverroot=$3 cgidir=$4 drives=$5 cgi_module=${6:-cgi}
  local modules=/usr/lib/apache2/modules
  local p
  for p in "$serverroot" "$cgidir" "$drives"; do check_config_path "$p" || return 1; done
  mkdir -p "$serverroot/htdocs"
  {
    echo "ServerRoot $serverroot"
    echo "ServerName 127.0.0.1"
    echo "Listen 127.0.0.1:$port"
    echo "PidFile $serverroot/httpd.pid"
    echo "ErrorLog $serverroot/error.log"
    echo "LogLevel warn"
    echo "Mutex file:$serverroot default"
    if [[ $cgi_module == cgid ]]; then
      echo "LoadModule mpm_event_module $modules/mod_mpm_event.so"
      echo "LoadModule cgid_module $modules/mod_cgid.so"
      echo "ScriptSock $serverroot/cgid.sock"
    else
      echo "LoadModule mpm_prefork_module $modules/mod_mpm_prefork.so"
      echo "LoadModule cgi_module $modules/mod_cgi.so"
    fi
    echo "LoadModule authz_core_module $modules/mod_authz_core.so"
    echo "LoadModule alias_module $modules/mod_alias.so"
    echo "LoadModule env_module $modules/mod_env.so"
    if [[ $(id -u) -eq 0 ]]; then
      echo "User www-data"
      echo "Group www-data"
    fi
    echo "DocumentRoot $serverroot/htdocs"
    echo "<Directory />"
    echo "  Require all denied"
    echo "</Directory>"
    # PATH_TRANSLATED is looked up under the document root: let that lookup
    # find nothing quietly instead of logging a denial for every request.
    echo "<Directory $serverroot/htdocs>"
    echo "  Require all granted"
    echo "</Directory>"
    echo "ScriptAlias /cgi-bin/ $cgidir/"
    echo "<Directory $cgidir>"
    echo "  Require all granted"
    echo "</Directory>"
    echo "SetEnv ZORVAN_DRIVES $drives"
  } >"$file"
}

# start_server PORT LOG COMMAND...
# Starts COMMAND in the background with its output in LOG ("-": ours) and waits until
# 127.0.0.1:PORT accepts connections. Sets SERVER_PID. Fails (after stopping
# what it started) when the server exits or is not ready within 15 seconds.
start_server() {
  local port=$1 log=$2
  shift 2
  if [[ "$log" == - ]]; then
    "$@" </dev/null &
  else
    "$@" >"$log" 2>&1 </dev/null &
  fi
  SERVER_PID=$!
  local _
  for _ in $(seq 1 150); do
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
      wait "$SERVER_PID" 2>/dev/null || true
      SERVER_PID=
      return 1
    fi
    if port_in_use "$port"; then return 0; fi
    sleep 0.1
  done
  stop_server "$SERVER_PID"
  SERVER_PID=
  return 1
}

# stop_server PID: SIGTERM, then SIGKILL after five seconds; waits for it.
stop_server() {
  local pid=$1 _
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
