# shellcheck shell=bash
# The one place that writes web servers' configurations for the program, and
# starts and stops them: a free port on 127.0.0.1; lighttpd (mod_cgi and
# mod_fastcgi), Apache httpd (mod_cgi or mod_cgid, mod_fcgid, mod_proxy_fcgi)
# and nginx (the package's snippets as shipped or as installed, fcgiwrap, a
# balancer) with configurations of our own, and Prometheus scraping the
# status page; starting a server in the background and stopping it again.
# The packaged snippets under packaging/ are the product: nginx is given
# them as they are.
# Sourced by scripts/run, tests/servers/run, tests/package/run,
# tests/cluster/run, bench/run, bench/fastcgi and bench/cluster (bash).

WEB_SERVERS_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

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

# The account a server's workers run as: www-data when we are root (Apache
# and nginx refuse to serve as root), else ours.
server_account() {
  if [[ $(id -u) -eq 0 ]]; then echo www-data; else id -un; fi
}

# write_lighttpd_conf FILE PORT DOCUMENT_ROOT DRIVES [OPTION...]
# lighttpd on 127.0.0.1:PORT: every file under DOCUMENT_ROOT/cgi-bin/ runs as
# a CGI program, so that /cgi-bin/ZorvanWebServerMemo/getmemo runs it with
# PATH_INFO=/getmemo, with ZORVAN_DRIVES=DRIVES. Options:
#   --errorlog FILE        lighttpd's error log (and the CGI programs'
#                          standard error, unless --breakagelog)
#   --breakagelog FILE     the CGI programs' standard error
#   --bind ADDRESS         listen there instead of 127.0.0.1
#   --user ACCOUNT         the account lighttpd serves as (it starts as root)
#   --env NAME=VALUE       one more variable for the program (CGI and FastCGI)
#   --fastcgi PREFIX PROGRAM SOCKET PROCESSES WORKERS
#                          URLs under PREFIX go to PROGRAM in its FastCGI
#                          mode, which lighttpd starts on SOCKET (PROCESSES
#                          of it, each with ZORVAN_WORKERS=WORKERS unless
#                          that is empty)
#   --stream-response-body N   server.stream-response-body
#   --installed-snippets   none of the above for the program: Debian's own
#                          modules and parsing options, and the snippets
#                          enabled in /etc/lighttpd/conf-enabled (DRIVES is
#                          then theirs to set)
write_lighttpd_conf() {
  local file=$1 port=$2 docroot=$3 drives=$4
  shift 4
  local bind=127.0.0.1 errorlog='' breakagelog='' user='' stream='' env=("ZORVAN_DRIVES=$drives") fastcgi=() installed=no
  while (($#)); do
    case $1 in
      --errorlog) errorlog=$2; shift 2 ;;
      --breakagelog) breakagelog=$2; shift 2 ;;
      --bind) bind=$2; shift 2 ;;
      --user) user=$2; shift 2 ;;
      --env) env+=("$2"); shift 2 ;;
      --fastcgi) fastcgi=("$2" "$3" "$4" "$5" "$6"); shift 6 ;;
      --stream-response-body) stream=$2; shift 2 ;;
      --installed-snippets) installed=yes; shift ;;
      *) echo "write_lighttpd_conf: unknown option $1" >&2; return 1 ;;
    esac
  done
  local p
  for p in "$docroot" "$drives" "$errorlog" "$breakagelog" "${fastcgi[@]:0:3}"; do check_config_path "$p" || return 1; done
  # ("NAME" => "VALUE", ...) of the program's variables.
  local setting joined=
  for setting in "${env[@]}"; do joined+="${joined:+, }\"${setting%%=*}\" => \"${setting#*=}\""; done
  local modules='"mod_cgi", "mod_setenv"'
  ((${#fastcgi[@]} == 0)) || modules+=', "mod_fastcgi"'
  {
    echo "server.document-root = \"$docroot\""
    echo "server.bind = \"$bind\""
    echo "server.port = $port"
    [[ -z $errorlog ]] || echo "server.errorlog = \"$errorlog\""
    [[ -z $breakagelog ]] || echo "server.breakagelog = \"$breakagelog\""
    if [[ -n $user && $(id -u) -eq 0 ]]; then
      echo "server.username = \"$user\""
      echo "server.groupname = \"$user\""
    fi
    [[ -z $stream ]] || echo "server.stream-response-body = $stream"
    if [[ $installed == yes ]]; then
      echo 'server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")'
      # Debian's own parsing options, which the package's snippet adds to.
      sed -n '/^server\.http-parseopts/,/^)/p' /etc/lighttpd/lighttpd.conf
      echo 'include "/etc/lighttpd/conf-enabled/*.conf"'
    else
      echo "server.modules = ($modules)"
      # lighttpd normalises URLs by default, which also rewrites the query
      # string (an undecodable "%zz" arrives as "%25zz", "%41" as "A"). The
      # program decodes its fields itself and must see them as sent. Paths are
      # still decoded and folded for the file lookup.
      echo 'server.http-parseopts = ("url-normalize" => "disable")'
      # The host layer maps drive C: to $ZORVAN_DRIVES/c; mod_cgi passes the
      # CGI variables only, so the variables are set for the program here.
      echo "setenv.add-environment = ($joined)"
      echo '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }'
      if ((${#fastcgi[@]})); then
        local bin_env=$joined
        [[ -z ${fastcgi[4]} ]] || bin_env+=", \"ZORVAN_WORKERS\" => \"${fastcgi[4]}\""
        echo "fastcgi.server = (\"${fastcgi[0]}\" => (("
        echo "  \"bin-path\" => \"${fastcgi[1]}\","
        echo "  \"socket\" => \"${fastcgi[2]}\","
        echo "  \"max-procs\" => ${fastcgi[3]},"
        echo '  "check-local" => "disable",'
        echo "  \"bin-environment\" => ($bin_env),"
        echo ')))'
      fi
    fi
  } >"$file"
}

# write_apache_conf FILE PORT SERVER_ROOT DRIVES [OPTION...]
# A private Apache httpd on 127.0.0.1:PORT with everything under SERVER_ROOT
# (pid file, error.log, mutexes, sockets); run it as
# "apache2 -f FILE -DFOREGROUND" (or -X: one process). As root its children
# run as www-data: Apache refuses to serve as root. Options:
#   --mpm prefork|event    the MPM (default prefork); CGI programs run
#                          through mod_cgi with prefork, through mod_cgid's
#                          daemon with event (what Debian's "a2enmod cgi"
#                          picks for a threaded MPM)
#   --cgi URL PROGRAM      URL/ACTION runs PROGRAM as a CGI program with
#                          PATH_INFO=/ACTION
#   --fcgid URL PROGRAM    the same through mod_fcgid, which starts PROGRAM
#                          on a listener (its FastCGI mode)
#   --proxy-fcgi URL ADDRESS
#                          URL/ACTION goes to the program serving FastCGI on
#                          ADDRESS (HOST:PORT, or unix:PATH) through
#                          mod_proxy_fcgi
#   --env NAME=VALUE       one more variable for the program (CGI and fcgid)
write_apache_conf() {
  local file=$1 port=$2 serverroot=$3 drives=$4
  shift 4
  local mpm=prefork cgi=() fcgid=() proxy=() env=("ZORVAN_DRIVES=$drives")
  while (($#)); do
    case $1 in
      --mpm) mpm=$2; shift 2 ;;
      --cgi) cgi+=("$2" "$3"); shift 3 ;;
      --fcgid) fcgid+=("$2" "$3"); shift 3 ;;
      --proxy-fcgi) proxy+=("$2" "$3"); shift 3 ;;
      --env) env+=("$2"); shift 2 ;;
      *) echo "write_apache_conf: unknown option $1" >&2; return 1 ;;
    esac
  done
  local modules=/usr/lib/apache2/modules p i setting
  for p in "$serverroot" "$drives" "${cgi[@]}" "${fcgid[@]}"; do check_config_path "$p" || return 1; done
  mkdir -p "$serverroot/htdocs" "$serverroot/fcgid"
  [[ $(id -u) -ne 0 ]] || chown www-data "$serverroot/fcgid"
  {
    echo "ServerRoot $serverroot"
    echo "ServerName 127.0.0.1"
    echo "Listen 127.0.0.1:$port"
    echo "PidFile $serverroot/httpd.pid"
    echo "ErrorLog $serverroot/error.log"
    echo "LogLevel warn"
    echo "Mutex file:$serverroot default"
    echo "LoadModule mpm_${mpm}_module $modules/mod_mpm_$mpm.so"
    if [[ $mpm == event ]]; then
      echo "LoadModule cgid_module $modules/mod_cgid.so"
      echo "ScriptSock $serverroot/cgid.sock"
    else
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
    for setting in "${env[@]}"; do echo "SetEnv ${setting%%=*} ${setting#*=}"; done
    for ((i = 0; i < ${#cgi[@]}; i += 2)); do
      apache_program_lines ScriptAlias cgi-script "${cgi[i]}" "${cgi[i + 1]}"
    done
    if ((${#fcgid[@]})); then
      echo "LoadModule fcgid_module $modules/mod_fcgid.so"
      echo "FcgidIPCDir $serverroot/fcgid"
      echo "FcgidProcessTableFile $serverroot/fcgid/shm"
      # mod_fcgid refuses bodies over 128 KiB by default (a 500): memos are larger.
      echo "FcgidMaxRequestLen 67108864"
      # A FastCGI program gets its environment from here, not from SetEnv.
      for setting in "${env[@]}"; do echo "FcgidInitialEnv ${setting%%=*} ${setting#*=}"; done
    fi
    for ((i = 0; i < ${#fcgid[@]}; i += 2)); do
      apache_program_lines Alias fcgid-script "${fcgid[i]}" "${fcgid[i + 1]}" "Options +ExecCGI" "AcceptPathInfo On"
    done
    if ((${#proxy[@]})); then
      echo "LoadModule proxy_module $modules/mod_proxy.so"
      echo "LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so"
    fi
    for ((i = 0; i < ${#proxy[@]}; i += 2)); do
      local target=fcgi://${proxy[i + 1]}/
      [[ ${proxy[i + 1]} != unix:* ]] || target="${proxy[i + 1]}|fcgi://localhost/"
      echo "ProxyPass \"${proxy[i]}/\" \"$target\""
      # mod_proxy_fcgi sends no PATH_INFO: it is the rest of the URL.
      echo "ProxyFCGISetEnvIf \"reqenv('SCRIPT_NAME') =~ m#^${proxy[i]}(/.*)\$#\" PATH_INFO \"\$1\""
    done
  } >"$file"
}

# apache_program_lines ALIAS HANDLER URL PROGRAM [LINE...]: URL (and
# URL/ACTION) aliased to PROGRAM, which HANDLER runs, with LINEs more for it.
apache_program_lines() {
  local alias=$1 handler=$2 url=$3 program=$4
  shift 4
  echo "$alias $url $program"
  echo "<Directory $(dirname "$program")>"
  echo "  <Files $(basename "$program")>"
  echo "    SetHandler $handler"
  (($# == 0)) || printf '    %s\n' "$@"
  echo "    Require all granted"
  echo "  </Files>"
  echo "</Directory>"
}

# write_nginx_conf DIR PORT [OPTION...]
# nginx on 127.0.0.1:PORT with its configuration, error log (DIR/error.log),
# pid file and temporary files in DIR, away from /etc/nginx (so that a
# snippet must name what it includes by its absolute name); run it as
# "nginx -p DIR -c DIR/nginx.conf". As root its workers run as www-data.
# Options:
#   --snippets SOCKET      the package's two snippets as shipped
#                          (packaging/nginx), the upstream's socket made SOCKET
#   --installed-snippets   the snippets as the Debian package installs them
#   --fcgiwrap SOCKET PROGRAM DRIVES
#                          /cgi-bin/ZorvanWebServerMemo/ACTION through
#                          fcgiwrap on SOCKET, which runs PROGRAM as a CGI
#                          program with ZORVAN_DRIVES=DRIVES
#   --balancer ADDRESS...  every request to these HTTP servers in turn
#                          (the last option: every argument after it)
#   --bind ADDRESS         listen there too, beside 127.0.0.1
#   --workers N            worker processes (default 1)
#   --static URL ROOT      files under ROOT served as they are
#   --lines TEXT           more lines for the server block
write_nginx_conf() {
  local dir=$1 port=$2
  shift 2
  local http_lines=() server_lines=() binds=(127.0.0.1) workers=1 packaged=$WEB_SERVERS_SOURCE_DIR/packaging/nginx
  mkdir -p "$dir"
  while (($#)); do
    case $1 in
      --snippets)
        sed "s|unix:/run/zorvanwebservermemo/fcgi.sock|unix:$2|" \
          "$packaged/zorvanwebservermemo-upstream.conf" >"$dir/zorvanwebservermemo-upstream.conf"
        cp "$packaged/zorvanwebservermemo.conf" "$dir/zorvanwebservermemo.conf"
        http_lines+=("include $dir/zorvanwebservermemo-upstream.conf;")
        server_lines+=("include $dir/zorvanwebservermemo.conf;")
        shift 2
        ;;
      --installed-snippets)
        http_lines+=("include /etc/nginx/snippets/zorvanwebservermemo-upstream.conf;")
        server_lines+=("include /etc/nginx/snippets/zorvanwebservermemo.conf;")
        shift
        ;;
      --fcgiwrap)
        # fcgiwrap runs the program as a CGI program; its environment is
        # the request's PARAMS, so ZORVAN_DRIVES is one of them. Host goes
        # as the client sent it, before fastcgi_params' HTTP_HOST, as in
        # the package's snippet.
        server_lines+=("location /cgi-bin/ZorvanWebServerMemo/ {"
          "  client_max_body_size 64m;"
          "  fastcgi_split_path_info ^(/cgi-bin/ZorvanWebServerMemo)(/.*)\$;"
          "  fastcgi_param HTTP_HOST \$http_host;"
          "  include /etc/nginx/fastcgi_params;"
          "  fastcgi_param SCRIPT_FILENAME $3;"
          "  fastcgi_param PATH_INFO \$fastcgi_path_info;"
          "  fastcgi_param ZORVAN_DRIVES $4;"
          "  fastcgi_pass unix:$2;"
          "}")
        shift 4
        ;;
      --balancer)
        shift
        http_lines+=("upstream web {")
        while (($#)); do http_lines+=("  server $1;"); shift; done
        http_lines+=("}")
        server_lines+=("location / { proxy_pass http://web; proxy_read_timeout 120s; }")
        ;;
      --bind) binds+=("$2"); shift 2 ;;
      --workers) workers=$2; shift 2 ;;
      --static) server_lines+=("location $2 { root $3; }"); shift 3 ;;
      --lines) server_lines+=("$2"); shift 2 ;;
      *) echo "write_nginx_conf: unknown option $1" >&2; return 1 ;;
    esac
  done
  {
    echo "daemon off;"
    echo "pid $dir/nginx.pid;"
    echo "error_log $dir/error.log;"
    [[ $(id -u) -ne 0 ]] || echo "user www-data www-data;"
    echo "worker_processes $workers;"
    echo "events { worker_connections 512; }"
    echo "http {"
    echo "  access_log off;"
    echo "  client_body_temp_path $dir/body;"
    echo "  fastcgi_temp_path $dir/fastcgi;"
    echo "  proxy_temp_path $dir/proxy;"
    printf '  %s\n' "${http_lines[@]}"
    echo "  server {"
    local b
    for b in "${binds[@]}"; do echo "    listen $b:$port;"; done
    printf '    %s\n' "${server_lines[@]}"
    echo "  }"
    echo "}"
  } >"$dir/nginx.conf"
}

# write_prometheus_conf FILE TARGET RULES
# Prometheus as the monitoring host runs it: the scrape job of
# docs/operations.md (job "zorvan", the status path) on TARGET, the
# HOST:PORT of nginx with the package's snippets, and the alert rules in
# RULES, as that page writes them; scraped and evaluated every second. Run it
# as "prometheus --config.file=FILE --storage.tsdb.path=DIR
# --web.listen-address=127.0.0.1:PORT".
write_prometheus_conf() {
  local file=$1 target=$2 rules=$3
  check_config_path "$rules" || return 1
  {
    echo "global:"
    echo "  scrape_interval: 1s"
    echo "  evaluation_interval: 1s"
    echo "rule_files:"
    echo "  - $rules"
    echo "scrape_configs:"
    echo "  - job_name: zorvan"
    echo "    metrics_path: /zorvan/status"
    echo "    static_configs:"
    echo "      - targets: ['$target']"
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

# start_on_free_port CONFIGURE LOG COMMAND...
# Up to five times: picks a free port, runs "CONFIGURE PORT" (which writes
# the server's configuration for it) and starts COMMAND as start_server
# does. Sets PORT and SERVER_PID; fails when the server never starts.
start_on_free_port() {
  local configure=$1 log=$2 _
  shift 2
  for _ in 1 2 3 4 5; do
    PORT=$(pick_port) || return 1
    "$configure" "$PORT" || return 1
    start_server "$PORT" "$log" "$@" && return 0
  done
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

# wait_for_socket PATH: until PATH is a socket, at most five seconds.
wait_for_socket() {
  local _
  for _ in $(seq 1 50); do
    [[ -S $1 ]] && return 0
    sleep 0.1
  done
  return 1
}
