# shellcheck shell=bash
# A GlusterFS volume on this one machine, for tests and benchmarks of the
# program on shared storage: a glusterd of our own bound to 127.0.0.1 (its
# state, run files and logs in a work directory), a replicated volume of
# three bricks in local directories, and FUSE mounts of it.
# Everything is undone by volume_down, which callers run from an EXIT trap.
# Sourced after scripts/lib/web-servers.sh (for pick_port and port_in_use).
#
#   volume_up WORK [OPTION=VALUE...]   glusterd, the volume "zorvan" with
#                                      those options, started
#   volume_mount MOUNTPOINT            one more FUSE client of the volume
#   volume_cli ARG...                  the gluster command, against our glusterd
#   volume_brick_pid N                 the process serving brick N (1-3)
#   volume_restart_brick N             starts brick N again after it died
#   volume_healed                      whether no entry waits to be healed
#   volume_down                        unmount, stop, kill, remove state

VOLUME_WORK=
VOLUME_NAME=zorvan
VOLUME_GLUSTERD_PID=
VOLUME_MOUNTS=()
# Where glusterd writes whatever its own options cannot move (brick and
# self-heal logs, brick sockets, a few directories of its default state):
# what is new there after a run is removed again.
VOLUME_SYSTEM_DIRS=(/var/lib/glusterd /var/log/glusterfs /run/gluster)
VOLUME_SOCKET=/run/glusterd.socket
VOLUME_OWN_SOCKET=

volume_fail() {
  echo "gluster volume: $*" >&2
  return 1
}

volume_cli() {
  timeout 60 gluster --mode=script --log-file="$VOLUME_WORK/log/cli.log" "$@"
}

# Lists what lies in the system directories now, to remove later what a run
# adds there.
volume_snapshot_system() {
  local dir
  for dir in "${VOLUME_SYSTEM_DIRS[@]}"; do
    find "$dir" 2>/dev/null || true
  done | sort >"$VOLUME_WORK/system-before"
}

volume_restore_system() {
  [[ -f $VOLUME_WORK/system-before ]] || return 0
  local dir path
  for dir in "${VOLUME_SYSTEM_DIRS[@]}"; do
    find "$dir" 2>/dev/null || true
  done | sort | comm -13 "$VOLUME_WORK/system-before" - | sort -r | while IFS= read -r path; do
    # Only what was not there before, deepest first: a directory is empty
    # by the time its turn comes.
    if [[ -d $path && ! -L $path ]]; then rmdir "$path" 2>/dev/null || true; else rm -f "$path"; fi
  done
}

# Whether this machine can mount FUSE file systems at all. Prints why not.
volume_check_fuse() {
  [[ -c /dev/fuse ]] || modprobe fuse 2>/dev/null || true
  if [[ ! -c /dev/fuse ]]; then
    volume_fail "this machine cannot mount FUSE file systems (no /dev/fuse): the shared-storage tests cannot run here"
    return 1
  fi
}

# volume_up WORK [OPTION=VALUE...]
volume_up() {
  VOLUME_WORK=$1
  shift
  local host
  host=$(hostname)
  mkdir -p "$VOLUME_WORK"/{wd,run,log,bricks}
  volume_snapshot_system
  volume_check_fuse || return 1
  # The CLI refuses 127.0.0.1 in a brick's name; the host's own name must
  # lead back to this machine.
  local address
  address=$(getent ahostsv4 "$host" | awk 'NR==1{print $1}')
  [[ $address == 127.* ]] || volume_fail "host name '$host' does not resolve to a loopback address ($address)" || return 1

  # glusterd takes its working directory, run directory and listening
  # address from its volume file. Its port and its command socket are the
  # standard ones: the bricks it starts fetch their configuration on that
  # port, and the helper behind "volume heal ... info" asks that socket.
  local port=24007
  if port_in_use "$port" || [[ -e $VOLUME_SOCKET ]]; then
    volume_fail "another glusterd runs here (port $port or $VOLUME_SOCKET is taken)"
    return 1
  fi
  VOLUME_OWN_SOCKET=yes
  cat >"$VOLUME_WORK/glusterd.vol" <<VOL
volume management
    type mgmt/glusterd
    option working-directory $VOLUME_WORK/wd
    option run-directory $VOLUME_WORK/run
    option transport-type socket
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port $port
    option ping-timeout 0
    option event-threads 1
    option max-port 60999
end-volume
VOL
  glusterd -f "$VOLUME_WORK/glusterd.vol" --no-daemon -p "$VOLUME_WORK/glusterd.pid" \
    -l "$VOLUME_WORK/log/glusterd.log" >"$VOLUME_WORK/log/glusterd.out" 2>&1 </dev/null &
  VOLUME_GLUSTERD_PID=$!
  VOLUME_PORT=$port
  # glusterd answers once it has finished starting, which includes several
  # runs of its geo-replication helper (Python): seconds, more on a loaded
  # machine. A command sent before that waits ten seconds; short tries come
  # through sooner.
  local _ ready=no
  for _ in $(seq 1 60); do
    kill -0 "$VOLUME_GLUSTERD_PID" 2>/dev/null || break
    if [[ -S $VOLUME_SOCKET ]] &&
      timeout 1 gluster --mode=script --log-file="$VOLUME_WORK/log/cli.log" volume list >/dev/null 2>&1; then
      ready=yes
      break
    fi
    sleep 0.2
  done
  if [[ $ready != yes ]]; then
    tail -5 "$VOLUME_WORK/log/glusterd.log" >&2 2>/dev/null || true
    volume_fail "glusterd did not start"
    return 1
  fi
  # "force": the bricks lie on the root file system, which glusterd
  # otherwise refuses.
  volume_cli volume create "$VOLUME_NAME" replica 3 \
    "$host:$VOLUME_WORK/bricks/1" "$host:$VOLUME_WORK/bricks/2" "$host:$VOLUME_WORK/bricks/3" force >/dev/null ||
    volume_fail "cannot create the volume" || return 1
  local option
  for option in "$@"; do
    volume_cli volume set "$VOLUME_NAME" "${option%%=*}" "${option#*=}" >/dev/null ||
      volume_fail "cannot set $option" || return 1
  done
  volume_cli volume start "$VOLUME_NAME" >/dev/null || volume_fail "cannot start the volume" || return 1
  local n
  for n in 1 2 3; do
    volume_wait_brick "$n" || return 1
  done
}

# volume_wait_brick N: waits until brick N is online.
volume_wait_brick() {
  local _
  for _ in $(seq 1 100); do
    [[ -n $(volume_brick_pid "$1") ]] && return 0
    sleep 0.1
  done
  volume_fail "brick $1 did not come up"
}

# volume_restart_brick N: once glusterd has seen brick N go (a start before
# that does nothing), starts it again and waits until it is online.
volume_restart_brick() {
  local _
  for _ in $(seq 1 100); do
    [[ -z $(volume_brick_pid "$1") ]] && break
    sleep 0.2
  done
  volume_cli volume start "$VOLUME_NAME" force >/dev/null && volume_wait_brick "$1"
}

# Whether every brick is connected and has no entry left to heal.
volume_healed() {
  volume_cli volume heal "$VOLUME_NAME" info 2>/dev/null |
    awk '/^Status: Connected/ {up++} /^Number of entries:/ {n += $4; seen++}
         END {exit !(up == 3 && seen == 3 && n == 0)}'
}

volume_brick_pid() {
  volume_cli volume status "$VOLUME_NAME" "$(hostname):$VOLUME_WORK/bricks/$1" --xml 2>/dev/null |
    awk -F'[<>]' '$2 == "status" && $3 == "1" {online = 1} $2 == "pid" && online && $3 > 0 {print $3; exit}'
}

# volume_mount MOUNTPOINT [CLIENT_OPTION...]
volume_mount() {
  local mountpoint=$1 name
  shift
  name=$(basename "$mountpoint")
  mkdir -p "$mountpoint"
  if ! glusterfs --volfile-server=127.0.0.1 --volfile-server-port="$VOLUME_PORT" --volfile-id="$VOLUME_NAME" \
    --pid-file="$VOLUME_WORK/run/mount-$name.pid" --log-file="$VOLUME_WORK/log/mount-$name.log" "$@" \
    "$mountpoint" 2>"$VOLUME_WORK/log/mount-$name.err"; then
    cat "$VOLUME_WORK/log/mount-$name.err" >&2
    volume_fail "FUSE mount of the volume on $mountpoint failed"
    return 1
  fi
  VOLUME_MOUNTS+=("$mountpoint")
  local _
  for _ in $(seq 1 100); do
    if mountpoint -q "$mountpoint" && stat -f "$mountpoint" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  tail -5 "$VOLUME_WORK/log/mount-$name.log" >&2 2>/dev/null || true
  volume_fail "the FUSE mount on $mountpoint did not come up (can this machine mount FUSE file systems?)"
}

# kill_pid PID: SIGTERM, SIGKILL after five seconds.
volume_kill_pid() {
  local pid=$1 _
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

volume_down() {
  [[ -n $VOLUME_WORK ]] || return 0
  local mountpoint pidfile
  for mountpoint in "${VOLUME_MOUNTS[@]}"; do
    umount "$mountpoint" 2>/dev/null || { sleep 1; umount "$mountpoint" 2>/dev/null; } || umount -l "$mountpoint" 2>/dev/null || true
  done
  VOLUME_MOUNTS=()
  if [[ -n $VOLUME_GLUSTERD_PID ]] && kill -0 "$VOLUME_GLUSTERD_PID" 2>/dev/null; then
    volume_cli volume stop "$VOLUME_NAME" force >/dev/null 2>&1 || true
    volume_cli volume delete "$VOLUME_NAME" >/dev/null 2>&1 || true
  fi
  # Whatever still runs of ours: the FUSE clients, bricks and the self-heal
  # daemon write pid files under our run directory.
  local pid
  while IFS= read -r pidfile; do
    pid=$(cat "$pidfile" 2>/dev/null) || continue
    # Only a process that still names our work directory: a pid file may
    # outlive its process, and its number may be another's by now.
    if [[ $pid =~ ^[0-9]+$ ]] && { tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$VOLUME_WORK"; } 2>/dev/null; then
      volume_kill_pid "$pid"
    fi
  done < <(find "$VOLUME_WORK/run" -name '*.pid' 2>/dev/null)
  volume_kill_pid "$VOLUME_GLUSTERD_PID"
  wait "$VOLUME_GLUSTERD_PID" 2>/dev/null || true
  VOLUME_GLUSTERD_PID=
  volume_restore_system
  [[ $VOLUME_OWN_SOCKET != yes ]] || rm -f "$VOLUME_SOCKET"
  VOLUME_OWN_SOCKET=
  VOLUME_WORK=
}
