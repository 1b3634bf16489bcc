# shellcheck shell=bash
# Machines on this one machine, for the cluster tests: each "node" is a
# network namespace with addresses of its own and a mount namespace of its
# own, kept alive by a holder process (sleep) that every command of the node
# enters with nsenter. A switch namespace holds two bridges: the storage
# network (10.231.1.0/24) and the front network (10.231.2.0/24). No node has
# a default route, and no address is added outside these namespaces, so no
# packet of a test leaves them.
#
#   nodes_begin WORK          takes the run lock, clears what a crashed run
#                             left, creates the switch
#   node_add NAME IF=ADDR...  a node with one link per IF (eth0 on storage,
#                             eth1 on front); ADDR e.g. 10.231.1.11
#   node_bind NAME DIR MOUNTPOINT   a bind mount seen only by the node
#   node_run NAME CMD...      runs CMD inside the node
#   node_pids NAME            the processes in the node, the holder excepted
#   node_link NAME IF up|down the node's cable on the switch, plugged or pulled
#   nodes_end                 kills everything in every node, removes the
#                             namespaces and the lock
#
# Every namespace is named zorvan-c-*. A run holds an flock on
# $NODES_LOCK while it lives; a namespace of that name found by a run that
# got the lock was left by a run that died, and is removed with what runs
# in it.

NODES_PREFIX=zorvan-c-
NODES_LOCK=/run/lock/zorvan-cluster.lock
NODES_LOCK_FD=
NODES_WORK=
NODES_SWITCH=${NODES_PREFIX}switch
declare -A NODES_HOLDER=()

nodes_fail() {
  echo "nodes: $*" >&2
  return 1
}

# nodes_kill_netns NS: every process in network namespace NS killed, then
# the namespace removed.
nodes_kill_netns() {
  local ns=$1 pid _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pid=$(ip netns pids "$ns" 2>/dev/null) || break
    [[ -n $pid ]] || break
    # shellcheck disable=SC2086
    kill -CONT $pid 2>/dev/null || true
    # shellcheck disable=SC2086
    kill -KILL $pid 2>/dev/null || true
    sleep 0.2
  done
  ip netns delete "$ns" 2>/dev/null || true
}

nodes_begin() {
  NODES_WORK=$1
  mkdir -p "$NODES_WORK" "$(dirname "$NODES_LOCK")"
  exec {NODES_LOCK_FD}>>"$NODES_LOCK"
  if ! flock -n "$NODES_LOCK_FD"; then
    exec {NODES_LOCK_FD}>&-
    NODES_LOCK_FD=
    nodes_fail "another cluster run holds $NODES_LOCK"
    return 1
  fi
  local ns stale=0
  while read -r ns _; do
    [[ $ns == "$NODES_PREFIX"* ]] || continue
    nodes_kill_netns "$ns"
    stale=$((stale + 1))
  done < <(ip netns list 2>/dev/null)
  ((stale == 0)) || echo "   removed $stale namespaces a crashed earlier run left"
  ip netns add "$NODES_SWITCH" || return 1
  ip -n "$NODES_SWITCH" link set lo up
  local br
  for br in br0 br1; do
    ip -n "$NODES_SWITCH" link add "$br" type bridge &&
      ip -n "$NODES_SWITCH" link set "$br" up || return 1
  done
}

# node_add NAME IF=ADDR...
node_add() {
  local name=$1 ns=$NODES_PREFIX$1 link ifname addr br
  shift
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up
  for link in "$@"; do
    ifname=${link%%=*} addr=${link#*=}
    br=br0
    [[ $ifname == eth1 ]] && br=br1
    # The switch's end of the cable is called NAME-IF there.
    ip link add "$name-$ifname" netns "$NODES_SWITCH" type veth peer name "$ifname" netns "$ns" || return 1
    ip -n "$NODES_SWITCH" link set "$name-$ifname" master "$br" up || return 1
    ip -n "$ns" addr add "$addr/24" dev "$ifname" && ip -n "$ns" link set "$ifname" up || return 1
  done
  # The holder: a private mount namespace inside the node's network
  # namespace, kept by a sleep that nothing else in the run is named like.
  mkdir -p "$NODES_WORK/$name"
  ip netns exec "$ns" unshare --mount --propagation private sleep infinity </dev/null >/dev/null 2>&1 {NODES_LOCK_FD}>&- &
  local holder=$! _
  disown "$holder"
  # The sleep is the unshare's own process once it has exec'ed: wait until
  # its mount namespace differs from ours.
  for _ in $(seq 1 50); do
    [[ $(readlink "/proc/$holder/ns/mnt" 2>/dev/null) != "$(readlink /proc/self/ns/mnt)" &&
      $(readlink "/proc/$holder/exe" 2>/dev/null) == */sleep ]] && break
    sleep 0.1
  done
  [[ $(readlink "/proc/$holder/exe" 2>/dev/null) == */sleep ]] || nodes_fail "the holder of $name did not start" || return 1
  NODES_HOLDER[$name]=$holder
}

node_run() {
  local name=$1
  shift
  nsenter --target "${NODES_HOLDER[$name]}" --mount --net -- "$@" {NODES_LOCK_FD}>&-
}

# node_bind NAME DIR MOUNTPOINT
node_bind() {
  node_run "$1" mount --bind "$2" "$3"
}

node_pids() {
  local pid
  for pid in $(ip netns pids "$NODES_PREFIX$1" 2>/dev/null); do
    [[ $pid == "${NODES_HOLDER[$1]}" ]] || echo "$pid"
  done
}

# node_link NAME IF up|down
node_link() {
  ip -n "$NODES_SWITCH" link set "$1-$2" "$3"
}

nodes_end() {
  # Only a run that holds the lock owns the namespaces.
  [[ -n $NODES_LOCK_FD ]] || return 0
  local ns

  while read -r ns _; do
    [[ $ns == "$NODES_PREFIX"* && $ns != "$NODES_SWITCH" ]] && nodes_kill_netns "$ns"
  done < <(ip netns list 2>/dev/null)
  nodes_kill_netns "$NODES_SWITCH"
  NODES_HOLDER=()
  if [[ -n $NODES_LOCK_FD ]]; then
    exec {NODES_LOCK_FD}>&-
    NODES_LOCK_FD=
  fi
}
