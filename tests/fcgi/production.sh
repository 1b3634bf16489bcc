#!/usr/bin/env bash
# The FastCGI mode the way Linux sites run it, end to end on 127.0.0.1:
#  - nginx through the package's two snippets, the program started by
#    systemd-socket-activate with two workers, as the socket unit starts it;
#  - nginx with fcgiwrap, running the program as a CGI program;
#  - Apache with mod_fcgid (FastCGI, Apache starts the program) and mod_cgi;
#  - lighttpd with mod_fastcgi (two workers) and mod_cgi.
# Through each: a memo round trip with a 5 MB memo, a balance sheet found and
# one missing, HEAD, an unknown path (the next request is still served),
# and a save that fails, whose line must reach the server's error log.
# Usage: tests/fcgi/production.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 || $1 == -* ]]; then
  echo "Usage: tests/fcgi/production.sh BUILD_DIR   (e.g. build/release)" >&2
  exit 2
fi
build=$(realpath "$1")
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
"$source_dir/scripts/setup-deps" production
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lib/web-servers.sh
. "$source_dir/scripts/lib/web-servers.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvan-production.XXXXXX")
chmod 755 "$work"
pids=()
failures=0
passes=0
server=

cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_server "$pid"; done
  if [[ $failures -ne 0 || -n "${KEEP_WORK:-}" ]]; then
    for log in "$work"/*.log "$work"/*/*.log; do [[ -s $log ]] && { echo "--- $log"; tail -15 "$log"; }; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

ok() { echo "ok   [$server] $1"; passes=$((passes + 1)); }
fail() { echo "FAIL [$server] $1" >&2; failures=$((failures + 1)); }
check() {  # WHAT HAVE WANT
  if [[ "$2" == "$3" ]]; then ok "$1"; else fail "$1: have '$2', want '$3'"; fi
}
check_file() {  # WHAT HAVE_FILE WANT_FILE
  if cmp -s "$2" "$3"; then ok "$1"; else fail "$1: $(cmp "$2" "$3" 2>&1 | head -1)"; fi
}

# The servers' workers run as www-data when this runs as root.
as_root=no
[[ $(id -u) -eq 0 ]] && as_root=yes
account=$(id -un)
[[ $as_root == yes ]] && account=www-data

drives=$work/drives
mkdir -p "$work/bin" "$drives/c/Memos" "$drives/c/Zorvan/Zorvan.Net/Balancetes/2024"
cp "$build/ZorvanWebServerMemo" "$work/bin/"
printf '<balancete>\r\n<loja>7</loja>\r\n</balancete>\r\n' >"$drives/c/Zorvan/Zorvan.Net/Balancetes/2024/7031BAL1.xml"
chmod -R a+rX "$drives"
chown "$account" "$drives/c/Memos"
# Where the FastCGI sockets go: the program's account makes them.
mkdir -p "$work/run"
chown "$account" "$work/run"

# A 5 MB memo: its lines as the program returns them, and the form body
# that stores it.
awk 'BEGIN { for (i = 0; i < 130000; i++) printf "Linha %06d do memo grande, paga em dia\r\n", i }' >"$work/want.memo"
{
  printf 'path=C%%3A%%5CMemos&cnpj=12.345.678%%2F0001-90&memo='
  awk 'BEGIN { for (i = 0; i < 130000; i++) printf "Linha+%06d+do+memo+grande,+paga+em+dia%%0D%%0A", i }'
} >"$work/set.form"
printf 'path=C:\\Memos&cnpj=12345678000190' >"$work/get.form"
printf 'Informa\xe7\xf5es salvas com sucesso' >"$work/want.saved"
printf '<balancete>\r\n<loja>7</loja>\r\n</balancete>\r\n' >"$work/want.sheet"
printf 'Arquivo C:\\Zorvan\\Zorvan.Net\\Balancetes\\2023\\7031BAL1.xml n\xe3o encontrado!' >"$work/want.missing"
(( $(stat -c %s "$work/want.memo") > 5000000 )) || { echo "the big memo is too small" >&2; exit 1; }

fetch() {  # NAME URL [curl options]: $work/NAME.head and NAME.body; prints the status code
  local name=$1 url=$2
  shift 2
  curl -sS --max-time 60 -H 'Expect:' -D "$work/$name.head" -o "$work/$name.body" -w '%{http_code}' "$@" "$url" || true
}

# cases BASE ERROR_LOG...: the requests through BASE (the URL before
# /getmemo), and the failure's line in one of the error logs.
cases() {
  local base=$1 code
  shift
  rm -f "$drives/c/Memos/12345678000190.rtf"
  code=$(fetch set "$base/setmemo" --data-binary "@$work/set.form")
  check "setmemo of a 5 MB memo: status" "$code" 200
  check_file "setmemo of a 5 MB memo: body" "$work/set.body" "$work/want.saved"
  check_file "setmemo: the stored memo" "$drives/c/Memos/12345678000190.rtf" "$work/want.memo"
  code=$(fetch get "$base/getmemo" --data-binary "@$work/get.form")
  check "getmemo of a 5 MB memo: status" "$code" 200
  check_file "getmemo of a 5 MB memo: body" "$work/get.body" "$work/want.memo"
  code=$(fetch sheet "$base/balancete?ano=2024&loja=7&mes=03&dia=1&tagnome=BAL&tagnumero=1")
  check "balancete found: status" "$code" 200
  check_file "balancete found: body" "$work/sheet.body" "$work/want.sheet"
  code=$(fetch missing "$base/balancete?ano=2023&loja=7&mes=03&dia=1&tagnome=BAL&tagnumero=1")
  check "balancete missing: status" "$code" 200
  check_file "balancete missing: the not-found message" "$work/missing.body" "$work/want.missing"
  code=$(fetch head "$base/balancete?ano=2024&loja=7&mes=03&dia=1&tagnome=BAL&tagnumero=1" --head)
  check "HEAD: status" "$code" 200
  # curl -I writes the header block where the body would go: nothing more.
  check_file "HEAD: no body" "$work/head.body" "$work/head.head"
  code=$(fetch none "$base/nada")
  [[ $code == 5* ]] && ok "unknown path: the server's own error ($code)" || fail "unknown path: status $code"
  code=$(fetch after "$base/balancete?ano=2024&loja=7&mes=03&dia=1&tagnome=BAL&tagnumero=1")
  check "after the unknown path: served" "$code" 200
  # A save that fails: the caller gets the message, the operator the line.
  code=$(fetch failed "$base/setmemo" --data-binary 'path=C:\Nada&cnpj=1&memo=x')
  check "setmemo into a missing directory: status" "$code" 200
  # Apache doubles the backslashes of the name; the rest is as written.
  local line="ZorvanWebServerMemo: setmemo: Cannot create file \"C:" rest='1.rtf". No such file or directory'
  local found=no _
  for _ in $(seq 1 30); do
    if cat "$@" 2>/dev/null | grep -F -- "$line" | grep -qF -- "$rest"; then found=yes; break; fi
    sleep 0.1
  done
  [[ $found == yes ]] && ok "the failure's line is in the error log" || fail "no line '$line' in $*"
}

# ---------------------------------------------------------------- nginx
# The package's snippets, talking to the socket the socket unit would make,
# here in the work directory.
nginx_conf() {  # PORT SERVER_BLOCK_LINES...
  local port=$1
  shift
  mkdir -p "$work/nginx"
  cp /etc/nginx/fastcgi_params "$work/nginx/"
  sed "s|unix:/run/zorvanwebservermemo/fcgi.sock|unix:$work/run/fcgi.sock|" \
    "$source_dir/packaging/nginx/zorvanwebservermemo-upstream.conf" >"$work/nginx/upstream.conf"
  cp "$source_dir/packaging/nginx/zorvanwebservermemo.conf" "$work/nginx/location.conf"
  {
    echo "daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;"
    [[ $as_root == yes ]] && echo "user www-data www-data;"
    echo "events {}"
    echo "http { access_log off; client_body_temp_path $work/nginx/body; fastcgi_temp_path $work/nginx/fastcgi;"
    echo "  include upstream.conf;"
    echo "  server { listen 127.0.0.1:$port;"
    printf '    %s\n' "$@"
    echo "  }"
    echo "}"
  } >"$work/nginx/nginx.conf"
}
start_nginx() {  # SERVER_BLOCK_LINES...
  local _ port
  for _ in 1 2 3; do
    port=$(pick_port)
    nginx_conf "$port" "$@"
    rm -f "$work/nginx/error.log"
    if start_server "$port" "$work/nginx.log" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"; then
      pids+=("$SERVER_PID")
      base=http://127.0.0.1:$port
      return 0
    fi
  done
  fail "nginx did not start: $(tail -3 "$work/nginx.log" "$work/nginx/error.log" 2>/dev/null)"
  return 1
}

server=nginx-fastcgi
run_as=()
[[ $as_root == yes ]] && run_as=(setpriv --reuid=www-data --regid=www-data --init-groups)
"${run_as[@]}" systemd-socket-activate -l "$work/run/fcgi.sock" -E ZORVAN_DRIVES="$drives" -E ZORVAN_WORKERS=2 \
  "$work/bin/ZorvanWebServerMemo" >"$work/activated.log" 2>&1 &
activated=$!
pids+=("$activated")
for _ in $(seq 1 50); do [[ -S $work/run/fcgi.sock ]] && break; sleep 0.1; done
if start_nginx "include location.conf;"; then
  cases "$base/cgi-bin/ZorvanWebServerMemo" "$work/nginx/error.log"
  stop_server "$SERVER_PID"
fi
code=0
kill -TERM "$activated" 2>/dev/null || true
wait "$activated" || code=$?
check "SIGTERM ends the program and its workers with 0" "$code" 0

server=nginx-fcgiwrap
rm -f "$work/run/fcgi.sock"
# One process: fcgiwrap's pre-forked children would outlive a SIGTERM to it.
"${run_as[@]}" fcgiwrap -c 1 -s "unix:$work/run/fcgi.sock" >"$work/fcgiwrap.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 50); do [[ -S $work/run/fcgi.sock ]] && break; sleep 0.1; done
# fcgiwrap runs the program as a CGI program; its environment is the
# request's PARAMS, so ZORVAN_DRIVES is one of them.
if start_nginx "location /cgi-bin/ZorvanWebServerMemo/ {" \
  "  client_max_body_size 64m;" \
  "  fastcgi_split_path_info ^(/cgi-bin/ZorvanWebServerMemo)(/.*)\$;" \
  "  include fastcgi_params;" \
  "  fastcgi_param SCRIPT_FILENAME $work/bin/ZorvanWebServerMemo;" \
  "  fastcgi_param PATH_INFO \$fastcgi_path_info;" \
  "  fastcgi_param ZORVAN_DRIVES $drives;" \
  "  fastcgi_pass unix:$work/run/fcgi.sock;" \
  "}"; then
  # fcgiwrap passes the program's standard error on as its own (under
  # systemd, to the journal), not to nginx.
  cases "$base/cgi-bin/ZorvanWebServerMemo" "$work/fcgiwrap.log"
  stop_server "$SERVER_PID"
fi

# ---------------------------------------------------------------- Apache
# mod_fcgid starts the program itself on a listener (the FastCGI mode);
# mod_cgi runs it once per request. One prefork Apache serves both.
server=apache-fcgid
modules=/usr/lib/apache2/modules
mkdir -p "$work/apache/fcgid" "$work/apache/cgi-bin"
cp "$build/ZorvanWebServerMemo" "$work/apache/cgi-bin/"
[[ $as_root == yes ]] && chown www-data "$work/apache/fcgid"
apache_conf() {
  cat >"$work/apache/apache.conf" <<CONF
ServerRoot "$work/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$1
PidFile "$work/apache/apache.pid"
ErrorLog "$work/apache/error.log"
LogLevel warn
$([[ $as_root == yes ]] && printf 'User www-data\nGroup www-data')
LoadModule mpm_prefork_module $modules/mod_mpm_prefork.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule env_module $modules/mod_env.so
LoadModule cgi_module $modules/mod_cgi.so
LoadModule fcgid_module $modules/mod_fcgid.so
DocumentRoot "$work/apache"
FcgidIPCDir "$work/apache/fcgid"
FcgidProcessTableFile "$work/apache/fcgid/shm"
# mod_fcgid refuses bodies over 128 KiB by default (a 500): memos are larger.
FcgidMaxRequestLen 67108864
# A FastCGI program gets its environment from here, not from SetEnv.
FcgidInitialEnv ZORVAN_DRIVES $drives
ScriptAlias /fcgid/ZorvanWebServerMemo "$work/bin/ZorvanWebServerMemo"
ScriptAlias /cgi/ZorvanWebServerMemo "$work/apache/cgi-bin/ZorvanWebServerMemo"
<Directory "$work/bin">
  <Files "ZorvanWebServerMemo">
    SetHandler fcgid-script
    Options +ExecCGI
    AcceptPathInfo On
    Require all granted
  </Files>
</Directory>
<Directory "$work/apache/cgi-bin">
  <Files "ZorvanWebServerMemo">
    SetHandler cgi-script
    AcceptPathInfo On
    SetEnv ZORVAN_DRIVES $drives
    Require all granted
  </Files>
</Directory>
CONF
}
for _ in 1 2 3; do
  port=$(pick_port)
  apache_conf "$port"
  # In a session of its own: prefork Apache signals its whole process group
  # as it stops.
  if start_server "$port" "$work/apache.log" setsid apache2 -f "$work/apache/apache.conf" -DFOREGROUND; then
    pids+=("$SERVER_PID")
    cases "http://127.0.0.1:$port/fcgid/ZorvanWebServerMemo" "$work/apache/error.log"
    # mod_fcgid passes the program's Content-Length on.
    check "the program's Content-Length passed on" \
      "$(grep -i '^content-length:' "$work/get.head" | tr -d '\r')" "Content-Length: $(stat -c %s "$work/want.memo")"
    server=apache-cgi
    cases "http://127.0.0.1:$port/cgi/ZorvanWebServerMemo" "$work/apache/error.log"
    stop_server "$SERVER_PID"
    break
  fi
done

# ---------------------------------------------------------------- lighttpd
server=lighttpd-fastcgi
mkdir -p "$work/lighttpd/cgi-bin"
cp "$build/ZorvanWebServerMemo" "$work/lighttpd/cgi-bin/"
[[ $as_root == yes ]] && chown www-data "$work/lighttpd"
lighttpd_conf() {
  cat >"$work/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_fastcgi", "mod_cgi", "mod_setenv")
server.bind = "127.0.0.1"
server.port = $1
server.document-root = "$work/lighttpd"
server.errorlog = "$work/lighttpd/error.log"
server.breakagelog = "$work/lighttpd/stderr.log"
server.http-parseopts = ("url-normalize" => "disable")
$([[ $as_root == yes ]] && printf 'server.username = "www-data"\nserver.groupname = "www-data"')
fastcgi.server = ("/fcgi" => ((
  "bin-path" => "$work/bin/ZorvanWebServerMemo",
  "socket" => "$work/lighttpd/fcgi.socket",
  "max-procs" => 1,
  "check-local" => "disable",
  "bin-environment" => ("ZORVAN_DRIVES" => "$drives", "ZORVAN_WORKERS" => "2"),
)))
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ("" => "")
  setenv.add-environment = ("ZORVAN_DRIVES" => "$drives")
}
CONF
}
for _ in 1 2 3; do
  port=$(pick_port)
  lighttpd_conf "$port"
  if start_server "$port" "$work/lighttpd.log" lighttpd -D -f "$work/lighttpd/lighttpd.conf"; then
    pids+=("$SERVER_PID")
    cases "http://127.0.0.1:$port/fcgi" "$work/lighttpd/error.log"
    server=lighttpd-cgi
    cases "http://127.0.0.1:$port/cgi-bin/ZorvanWebServerMemo" "$work/lighttpd/error.log" "$work/lighttpd/stderr.log"
    stop_server "$SERVER_PID"
    break
  fi
done

echo "FastCGI in production: $passes passed, $failures failed"
[[ $failures -eq 0 && $passes -gt 0 ]]
