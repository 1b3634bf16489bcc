#!/usr/bin/env bash
# The FastCGI mode end to end through real web servers, on 127.0.0.1 only:
#  - lighttpd starts the program itself (mod_fastcgi, bin-path) and, on
#    another path, runs it as a CGI program (mod_cgi): every answer through
#    FastCGI must be the CGI answer, headers and body, byte for byte;
#  - Apache (mod_proxy_fcgi) talks to the program on a TCP listener;
#  - cgi-fcgi (libfcgi-bin), an independent FastCGI client, talks to it too.
# Each sends a memo round trip and a balance sheet; the bodies are compared
# with the expected bytes. Usage: tests/fcgi/servers.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 || $1 == -* ]]; then
  echo "Usage: tests/fcgi/servers.sh BUILD_DIR   (e.g. build/release)" >&2
  exit 2
fi
build=$(realpath "$1")
"$(dirname "$0")/../../scripts/setup-deps" fastcgi
tool=$build/tests/fcgi_tool
work=$(mktemp -d /tmp/zorvan-servers.XXXXXX)
chmod 755 "$work"
pids=()
failures=0
passes=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ $failures -ne 0 || -n "${KEEP_WORK:-}" ]]; then
    for log in "$work"/*.log; do [[ -s $log ]] && { echo "--- $log"; tail -20 "$log"; }; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The program where every server may run it, and its drive C: with a memo
# directory and one balance sheet of several STDOUT records' worth.
mkdir -p "$work/bin" "$work/www/cgi" "$work/drives/c/Memos" "$work/drives/c/Zorvan/Zorvan.Net/Balancetes/2024"
cp "$build/ZorvanWebServerMemo" "$work/bin/"
cp "$build/ZorvanWebServerMemo" "$work/www/cgi/zorvan"
# Only the memo directory may be written by every server's user: the
# directories above it stay the test user's own, as a listed directory must
# be reached through directories nobody else may write.
chmod -R a+rX "$work/drives"
chmod a+rwx "$work/drives/c/Memos"
sheet=$work/drives/c/Zorvan/Zorvan.Net/Balancetes/2024/7031BAL1.xml
{
  printf '<?xml version="1.0" encoding="windows-1252"?>\r\n<balancete loja="7">\r\n'
  for i in $(seq 1 4000); do printf '  <conta n="%d" saldo="%d,%02d" nome="Caixa \xe7\xe3o"/>\r\n' "$i" $((i * 37)) $((i % 100)); done
  printf '</balancete>\r\n'
} > "$sheet"

check() {  # NAME HAVE_FILE WANT_FILE
  if cmp -s "$2" "$3"; then
    echo "ok   $1"
    passes=$((passes + 1))
  else
    echo "FAIL $1"
    diff <(od -c "$2" | head -20) <(od -c "$3" | head -20) || true
    failures=$((failures + 1))
  fi
}

wait_http() {  # URL
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "FAIL no server at $1"
  exit 1
}

# curl: the body to FILE.body, status line and headers (without Date and
# Server, which change) to FILE.head.
fetch() {  # FILE URL [curl options]
  local out=$1 url=$2
  shift 2
  curl -sS -D "$out.rawhead" -o "$out.body" "$@" "$url"
  grep -viE "^(date|server):" "$out.rawhead" > "$out.head" || true
}

memo_body='path=C%3A%5CMemos&cnpj=12.345.678%2F0001-90&memo=Pago+em+dia%0D%0ASegunda+linha+%26+%E7'
get_body='path=C:\Memos&cnpj=12345678000190'
sheet_query='ano=2024&loja=7&mes=03&dia=1&tagnome=BAL&tagnumero=1'
printf 'Informa\xe7\xf5es salvas com sucesso' > "$work/want.saved"
printf 'Pago em dia\r\nSegunda linha & \xe7\r\n' > "$work/want.memo"
cp "$sheet" "$work/want.sheet"

# A memo round trip and a balance sheet through BASE; checks the bodies.
round_trip() {  # LABEL BASE
  local label=$1 base=$2 out=$work/$1
  rm -f "$work/drives/c/Memos/12345678000190.rtf"
  fetch "$out.set" "$base/setmemo" --data-binary "$memo_body"
  fetch "$out.get" "$base/getmemo" --data-binary "$get_body"
  fetch "$out.sheet" "$base/balancete?$sheet_query"
  check "$label setmemo" "$out.set.body" "$work/want.saved"
  check "$label getmemo" "$out.get.body" "$work/want.memo"
  check "$label balancete" "$out.sheet.body" "$work/want.sheet"
}

# ---------------------------------------------------------------- lighttpd
lport=$("$tool" free-port)
cat > "$work/lighttpd.conf" <<CONF
server.modules = ("mod_fastcgi", "mod_cgi", "mod_setenv")
server.bind = "127.0.0.1"
server.port = $lport
server.document-root = "$work/www"
server.errorlog = "$work/lighttpd.log"
server.breakagelog = "$work/lighttpd-stderr.log"
fastcgi.server = ("/fcgi" => ((
  "bin-path" => "$work/bin/ZorvanWebServerMemo",
  "socket" => "$work/fcgi.socket",
  "max-procs" => 1,
  "check-local" => "disable",
  "bin-environment" => ("ZORVAN_DRIVES" => "$work/drives"),
)))
\$HTTP["url"] =~ "^/cgi/" {
  cgi.assign = ("" => "")
  setenv.add-environment = ("ZORVAN_DRIVES" => "$work/drives")
}
CONF
lighttpd -D -f "$work/lighttpd.conf" &
pids+=("$!")
wait_http "http://127.0.0.1:$lport/"

round_trip lighttpd-fastcgi "http://127.0.0.1:$lport/fcgi"
round_trip lighttpd-cgi "http://127.0.0.1:$lport/cgi/zorvan"
for step in set get sheet; do
  check "lighttpd $step: FastCGI headers are the CGI headers" "$work/lighttpd-fastcgi.$step.head" "$work/lighttpd-cgi.$step.head"
done
# An unknown path: the silent empty answer, the same either way.
fetch "$work/none-fcgi" "http://127.0.0.1:$lport/fcgi/nothing"
fetch "$work/none-cgi" "http://127.0.0.1:$lport/cgi/zorvan/nothing"
check "lighttpd unknown path: FastCGI answer is the CGI answer" "$work/none-fcgi.head" "$work/none-cgi.head"
check "lighttpd unknown path: same body" "$work/none-fcgi.body" "$work/none-cgi.body"

# ---------------------------------------------------------------- Apache
fport=$("$tool" free-port)
# This one is held to its memo directory (and, by the kernel, confined to
# it): the round trip must work as through lighttpd.
FCGI_WEB_SERVER_ADDRS=127.0.0.1 ZORVAN_DRIVES=$work/drives ZORVAN_MEMO_DIRS=$work/drives/c/Memos "$tool" spawn "127.0.0.1:$fport" "$work/bin/ZorvanWebServerMemo" \
  2>> "$work/program.log" &
program_pid=$!
pids+=("$program_pid")

aport=$("$tool" free-port)
modules=/usr/lib/apache2/modules
cat > "$work/apache.conf" <<CONF
ServerRoot "$work"
ServerName 127.0.0.1
Listen 127.0.0.1:$aport
PidFile "$work/apache.pid"
ErrorLog "$work/apache.log"
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_fcgi_module $modules/mod_proxy_fcgi.so
DocumentRoot "$work/www"
# The path after /fcgi is the program's path info.
ProxyPass "/fcgi/" "fcgi://127.0.0.1:$fport/"
ProxyFCGISetEnvIf "reqenv('SCRIPT_NAME') =~ m#^/fcgi(/.*)\$#" PATH_INFO "\$1"
CONF
apache2 -f "$work/apache.conf" -DFOREGROUND &
pids+=("$!")
wait_http "http://127.0.0.1:$aport/"

round_trip apache-proxy-fcgi "http://127.0.0.1:$aport/fcgi"
# Each server frames the answer its own way (Apache sends it chunked); the
# status line and the program's own header lines must be the same.
for step in set get sheet; do
  for server in apache-proxy-fcgi lighttpd-fastcgi; do
    { head -1 "$work/$server.$step.head"; grep -iE '^content-(type|security-policy):' "$work/$server.$step.head" | sort; } \
      > "$work/$server.$step.own"
  done
  check "apache $step: status and header lines as through lighttpd" "$work/apache-proxy-fcgi.$step.own" "$work/lighttpd-fastcgi.$step.own"
done

# A slow HTTP client holds only its own answer: Apache passes the answer on
# as the client reads it, and meanwhile another client's getmemo is
# answered at once. The memo (64 MB) is larger than every socket buffer on
# the way can hold, so that the program itself waits on the client.
awk 'BEGIN { for (i = 0; i < 2400000; i++) printf "line %d of a large memo\r\n", i }' \
  > "$work/drives/c/Memos/99999999000199.rtf"
curl -sS -o /dev/null --limit-rate 100K --data-binary 'path=C:\Memos&cnpj=99999999000199' \
  "http://127.0.0.1:$aport/fcgi/getmemo" &
slow_pid=$!
sleep 1
fetch "$work/apache-beside-slow" "http://127.0.0.1:$aport/fcgi/getmemo" --data-binary "$get_body" \
  -w '%{time_total}\n' > "$work/apache-beside-slow.time"
kill "$slow_pid" 2>/dev/null || true
wait "$slow_pid" 2>/dev/null || true
rm "$work/drives/c/Memos/99999999000199.rtf"
check "apache getmemo beside a slow client: the memo" "$work/apache-beside-slow.body" "$work/want.memo"
if awk '{ exit !($1 < 1.0) }' "$work/apache-beside-slow.time"; then
  echo "ok   apache getmemo beside a slow client: answered in $(cat "$work/apache-beside-slow.time") s"
  passes=$((passes + 1))
else
  echo "FAIL apache getmemo beside a slow client took $(cat "$work/apache-beside-slow.time") s"
  failures=$((failures + 1))
fi

# A memo outside the listed directory is refused.
fetch "$work/apache-outside" "http://127.0.0.1:$aport/fcgi/getmemo" --data-binary 'path=C:\Zorvan&cnpj=1'
printf 'Cannot open file "C:\\Zorvan\\1.rtf". Permission denied' > "$work/want.outside"
check "apache getmemo outside ZORVAN_MEMO_DIRS: refused" "$work/apache-outside.body" "$work/want.outside"

# ---------------------------------------------------------------- cgi-fcgi
printf '%s' "$get_body" | env -i SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=POST PATH_INFO=/getmemo \
  CONTENT_LENGTH=${#get_body} cgi-fcgi -bind -connect "127.0.0.1:$fport" > "$work/cgi-fcgi.out"
{ printf 'Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n' "$(stat -c %s "$work/want.memo")"
  printf "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"
  cat "$work/want.memo"; } > "$work/want.cgi-fcgi"
check "cgi-fcgi getmemo: the whole CGI answer" "$work/cgi-fcgi.out" "$work/want.cgi-fcgi"

# The program stops on SIGTERM with exit code 0.
kill -TERM "$program_pid"
if wait "$program_pid"; then echo "ok   SIGTERM ends the program with 0"; passes=$((passes + 1)); else echo "FAIL SIGTERM: exit $?"; failures=$((failures + 1)); fi

echo "FastCGI servers: $passes passed, $failures failed"
[[ $failures -eq 0 ]]
