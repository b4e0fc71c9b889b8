#!/usr/bin/env bash
# `tavrin up` as a subnet router, killed with SIGKILL again and again at random points of its
# start and of its session: every next start undoes what the killed one left on the host and
# runs normally, and after a normal stop the host is as it was before the first start.
#   crash_test.sh router     forwarding, the masquerading table and the WireGuard socket
#   crash_test.sh resolver   the same with the system resolver pointed at MagicDNS, through a
#                            resolvectl stand-in that keeps each link's settings in a file
# TAVRIN and DEVCONTROL name the binaries; run as root.
. "$(dirname "$0")/session_lib.sh"

[ $# = 1 ] && [[ $1 =~ ^(router|resolver)$ ]] || { echo "usage: $0 router|resolver" >&2; exit 2; }
CASE=$1
KILLS=20
NAME=node
IFACE="tv${SESSION_ID}${NAME:0:1}"  # the interface start_node gives this node
SOCKET="/var/run/wireguard/$IFACE.sock"
RESOLVER_CALLS="$WORK/resolvectl.calls"
RESOLVER_STATE="$WORK/resolvectl.state"
# The socket file is the one thing a killed node leaves outside its namespace and $WORK.
trap 'session_cleanup; rm -f "$SOCKET"' EXIT

UP_OPTIONS=()

# The stand-in, first on the search path of the nodes; systemd-resolved counts as running in
# each node's own mount namespace, so the host's real resolver is never asked.
use_resolver_stand_in() {
  mkdir -p "$WORK/bin"
  cat >"$WORK/bin/resolvectl" <<EOF
#!/bin/sh
echo "\$*" >>"$RESOLVER_CALLS"
verb=\$1 link=\$2
shift 2
touch "$RESOLVER_STATE"
case \$verb in
  dns|domain|default-route) grep -v "^\$link \$verb " "$RESOLVER_STATE" >"$RESOLVER_STATE.new"
    echo "\$link \$verb \$*" >>"$RESOLVER_STATE.new" ;;
  revert) grep -v "^\$link " "$RESOLVER_STATE" >"$RESOLVER_STATE.new" ;;
  *) echo "resolvectl stand-in: unexpected call: \$verb \$link \$*" >&2; exit 1 ;;
esac
mv "$RESOLVER_STATE.new" "$RESOLVER_STATE"
EOF
  chmod +x "$WORK/bin/resolvectl"
  export PATH="$WORK/bin:$PATH"
  mkdir -p /run/systemd
  NODE_WRAPPER=(unshare --mount --propagation private
    sh -c 'mount -t tmpfs tavrin-test /run/systemd && mkdir /run/systemd/resolve && exec "$@"' sh)
  UP_OPTIONS+=(--accept-dns=true)
}

forwarding() { ip netns exec "$NS" cat /proc/sys/net/ipv4/ip_forward; }
resolver_settings() { grep "^$IFACE " "$RESOLVER_STATE" 2>/dev/null; }

# What a killed node left behind, one word per kind.
leftovers() {
  local left=()
  ip netns exec "$NS" nft list table ip tavrin >/dev/null 2>&1 && left+=(table)
  [ "$(forwarding)" != "$FORWARDING" ] && left+=(forwarding)
  [ -S "$SOCKET" ] && left+=(socket)
  [ "$CASE" = resolver ] && [ -n "$(resolver_settings)" ] && left+=(resolver)
  echo "${left[*]}"
}

# The line a start logs before undoing each kind of leftover.
undo_line() {
  local prefix='[daemon] undoing a change left by an earlier run: '
  case $1 in
    table) echo "${prefix}nftables table ip tavrin" ;;
    forwarding) echo "${prefix}net.ipv4.ip_forward (back to $FORWARDING)" ;;
    socket) echo "${prefix}WireGuard control socket of $IFACE" ;;
    resolver) echo "${prefix}resolver settings of $IFACE" ;;
  esac
}

launch() {
  start_node "$NS" "$NAME" --server "$CONTROL" --tls-pin "$PIN" --advertise-routes 10.98.0.0/24 \
    ${UP_OPTIONS[@]+"${UP_OPTIONS[@]}"}
}

# A start that must reach the registration after undoing everything listed in $1.
launch_and_check_recovery() {
  local left=$1 log_from calls_from kind registered
  log_from=$(($(stat -c %s "$WORK/$NAME.err") + 1))
  calls_from=$(($(wc -l <"$RESOLVER_CALLS") + 1))
  # A start killed at random may have registered too.
  registered=$(grep -c '^Registered as ' "$WORK/$NAME.out")
  CONNECTED=$(grep -c '^Connected to mesh\.' "$WORK/$NAME.out")
  launch
  wait_for "$WORK/$NAME.out" "^Registered as $NAME with IP 100\.[0-9.]+$" 60 $((registered + 1))
  for kind in $left; do
    tail -c "+$log_from" "$WORK/$NAME.err" | grep -qF -- "$(undo_line "$kind")" ||
      fail "a start after a kill that left '$left' did not log: $(undo_line "$kind")"
  done
  if [[ " $left " == *" resolver "* ]]; then
    # The stand-in saw the revert before this start set the link up again.
    tail -n "+$calls_from" "$RESOLVER_CALLS" | head -n 1 | grep -qxF "revert $IFACE" ||
      fail "the resolver settings a killed node left were not reverted first"
  fi
}

# The node's children outlive it; a stand-in call still running would blur what it left.
kill_node() {
  kill -KILL "$NODE_PID"
  wait "$NODE_PID" 2>/dev/null
  [ "$CASE" = resolver ] || return 0
  while pgrep -f "$WORK/bin/resolvectl" >/dev/null; do sleep 0.05; done
}

random_sleep() {
  local ms=$((RANDOM % 3001))
  sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
}

new_ns NS n
ip -n "$NS" link add d0 type veth peer name d1
ip -n "$NS" addr add 10.98.0.1/24 dev d0
ip -n "$NS" link set d0 up
ip -n "$NS" link set d1 up
start_devcontrol "$NS" --listen 127.0.0.1:0
[ "$CASE" = resolver ] && use_resolver_stand_in
: >"$RESOLVER_CALLS"
: >"$WORK/$NAME.err"
: >"$WORK/$NAME.out"
FORWARDING=$(forwarding)

# The first run is killed once all its host changes are in place: this is the mess to clean.
launch_and_check_recovery ""
wait_for "$WORK/$NAME.out" '^Subnet router: forwarding for 10\.98\.0\.0/24 \(snat=true\), waiting for approval$' 30
[ "$CASE" = resolver ] && wait_for "$WORK/$NAME.out" '^System resolver now uses MagicDNS' 30
NODE_KEY=$(state_field "$NAME" node_key)
MACHINE_KEY=$(state_field "$NAME" machine_key)
[ -n "$NODE_KEY" ] && [ -n "$MACHINE_KEY" ] || fail "state.json holds no keys after the first run"
kill_node
left=$(leftovers)
want="table forwarding socket"
[ "$CASE" = resolver ] && want+=" resolver"
[ "$left" = "$want" ] || fail "a node killed in its session left '$left', expected '$want'"

# Every other kill comes at a random point of a start that is not awaited; the start after it
# has to clean up and register before it is killed at a random point of its session.
for ((kill = 2; kill <= KILLS; kill++)); do
  if ((kill % 2 == 0)); then
    launch_and_check_recovery "$left"
  else
    launch
  fi
  random_sleep
  kill_node
  left=$(leftovers)
done

launch_and_check_recovery "$left"
wait_for "$WORK/$NAME.out" '^Connected to mesh\. Press Ctrl\+C to disconnect\.$' 30 $((CONNECTED + 1))
stop_node "$NODE_PID"

ip netns exec "$NS" nft list table ip tavrin >/dev/null 2>&1 && fail "the masquerading table is left behind"
[ "$(forwarding)" = "$FORWARDING" ] || fail "net.ipv4.ip_forward is $(forwarding), was $FORWARDING"
[ -e "$SOCKET" ] && fail "the WireGuard socket $SOCKET is left behind"
if [ "$CASE" = resolver ]; then
  [ -z "$(resolver_settings)" ] || fail "resolver settings left behind: $(resolver_settings)"
fi
grep -v '^#' "$WORK/$NAME/host-changes" | grep -q . && fail "changes still journaled: $(cat "$WORK/$NAME/host-changes")"
jq -e . "$WORK/$NAME/state.json" >/dev/null || fail "state.json is damaged"
[ "$(state_field "$NAME" node_key)" = "$NODE_KEY" ] || fail "the node key changed"
[ "$(state_field "$NAME" machine_key)" = "$MACHINE_KEY" ] || fail "the machine key changed"
echo "PASS: $CASE"
