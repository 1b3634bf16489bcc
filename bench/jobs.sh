# shellcheck shell=bash
# Job files for bench/cgi_timer.c, and one run of a job: sourced by bench/run
# and bench/compare. A job is a run as a web server starts it; its
# environment is what lighttpd 1.4.69 (mod_cgi) gives a CGI program, the
# same variables in the same order (25 for a POST, 22 for a GET), since the
# program's start-up cost grows with what it has to look through.
#
# The caller sets `work` (job files go to $work/jobs) and `drives` (the
# program's ZORVAN_DRIVES); `fcgi_tool` for run_once of a FastCGI job.
# shellcheck disable=SC2154

# job NAME STDIN PATH_INFO QUERY PROGRAM [ARG...]: writes $work/jobs/NAME.
# STDIN /dev/null makes a GET, a file a POST of that body. Set for one call:
# job_stdout=pipe (standard output a pipe the timer reads), job_drives=DIR
# (another ZORVAN_DRIVES), job_env=NAME=VALUE (one more variable), and
# job_fastcgi=SOCKET: a request to the program listening on that Unix socket
# (the variables go as PARAMS; no ZORVAN_* among them, since the program
# reads its settings from its own environment), with no PROGRAM.
job() {
  local name=$1 stdin=$2 path_info=$3 query=$4
  shift 4
  local length=0 method=GET script=/cgi-bin/ZorvanWebServerMemo docroot=/var/www/html
  if [[ $stdin != /dev/null ]]; then
    length=$(stat -c %s "$stdin")
    method=POST
  fi
  {
    echo "name $name"
    echo "stdin $stdin"
    [[ -z ${job_stdout:-} ]] || echo "stdout $job_stdout"
    echo "env GATEWAY_INTERFACE=CGI/1.1"
    [[ $method == GET ]] || echo "env CONTENT_TYPE=application/x-www-form-urlencoded"
    echo "env REMOTE_ADDR=127.0.0.1"
    echo "env QUERY_STRING=$query"
    echo "env DOCUMENT_ROOT=$docroot"
    echo "env REMOTE_PORT=51234"
    echo "env HTTP_USER_AGENT=bench"
    echo "env HTTP_ACCEPT=*/*"
    echo "env CONTENT_LENGTH=$length"
    echo "env PATH_TRANSLATED=$docroot$path_info"
    echo "env SCRIPT_FILENAME=$docroot$script"
    echo "env HTTP_HOST=127.0.0.1:8080"
    echo "env REQUEST_URI=$script$path_info${query:+?$query}"
    echo "env SERVER_SOFTWARE=lighttpd/1.4.69"
    echo "env REQUEST_SCHEME=http"
    if [[ -z ${job_fastcgi:-} ]]; then
      echo "env ZORVAN_DRIVES=${job_drives:-$drives}"
      [[ -z ${job_env:-} ]] || echo "env $job_env"
    fi
    echo "env SERVER_PROTOCOL=HTTP/1.1"
    echo "env PATH_INFO=$path_info"
    echo "env REDIRECT_STATUS=200"
    echo "env REQUEST_METHOD=$method"
    echo "env SERVER_ADDR=127.0.0.1"
    echo "env SERVER_PORT=8080"
    echo "env SCRIPT_NAME=$script"
    echo "env SERVER_NAME=127.0.0.1"
    [[ $method == GET ]] || echo "env HTTP_CONTENT_LENGTH=$length"
    if [[ -n ${job_fastcgi:-} ]]; then
      echo "fastcgi $job_fastcgi"
    else
      local arg
      for arg in "$@"; do echo "arg $arg"; done
    fi
  } >"$work/jobs/$name"
}

# run_once NAME [PREFIX...]: one run of a job with its answer on standard
# output, to check it before it is timed; PREFIX (valgrind and its options)
# runs the program. A FastCGI job goes through `fcgi_tool fetch`.
run_once() {
  local file=$work/jobs/$1 stdin=/dev/null socket='' envs=() args=() key value
  shift
  while IFS=' ' read -r key value; do
    case $key in
      stdin) stdin=$value ;;
      env) envs+=("$value") ;;
      arg) args+=("$value") ;;
      fastcgi) socket=$value ;;
    esac
  done <"$file"
  [[ -z $socket ]] || args=("$fcgi_tool" fetch "unix:$socket")
  env -i "${envs[@]}" "$@" "${args[@]}" <"$stdin"
}
