#!/usr/bin/env bash
# Recovery after the underlay changes under a running mesh, one case per run:
#   netchange_test.sh <case>   with TAVRIN and DEVCONTROL naming the binaries (run as root).
# alpha and the control plane share one namespace, bravo has another, joined by a veth pair.
# Each case prints "measure <what> <seconds>" lines, which bench/netchange_recovery.sh collects.
. "$(dirname "$0")/session_lib.sh"

# Namespaces of this suite carry their own prefix.
new_ns() {
  local ns="nch${SESSION_ID}$2"
  ip netns add "$ns" || fail "cannot create namespace $ns"
  NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  printf -v "$1" '%s' "$ns"
}

registered() {
  wait_for "$WORK/$1.out" "^Registered as $1 with IP 100\.[0-9.]+$" 60
}

VB="vb${SESSION_ID}"  # bravo's end of the veth pair (named by link_ns)

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }

# measure NAME START: prints how long ago START was.
measure() { printf 'measure %s %.1f\n' "$1" "$(since "$2")"; }

# until_true SECONDS CMD...: runs CMD until it succeeds; false after SECONDS.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# count FILE PATTERN: lines of FILE matching PATTERN.
count() { grep -cE -- "$2" "$1" 2>/dev/null || true; }

ping1() { ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1; }

mesh_setup() {
  new_ns NA a
  new_ns NB b
  link_ns "$NA" 10.99.0.1/24 "$NB" 10.99.0.2/24
  # Without it, removing the first address would take the new (secondary) one along.
  ip netns exec "$NB" sysctl -qw "net.ipv4.conf.$VB.promote_secondaries=1"
  start_devcontrol "$NA" --listen 10.99.0.1:0
  start_node "$NA" alpha --server "$CONTROL" --tls-pin "$PIN"
  registered alpha
  start_node "$NB" bravo --server "$CONTROL" --tls-pin "$PIN"
  BRAVO_PID=$NODE_PID
  registered bravo
  IP_A=$(sed -n 's/^Registered as alpha with IP //p' "$WORK/alpha.out" | head -1)
  IP_B=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
  wait_for "$WORK/alpha.out" "^Peer: bravo \($IP_B\) candidates=" 30
  wait_for "$WORK/bravo.out" "^Peer: alpha \($IP_A\) candidates=" 30
  ping_until "$NA" "$IP_B" 20 || fail "no ping reply across the mesh"
  ping_until "$NB" "$IP_A" 20 || fail "no ping reply the other way"
  wait_for "$WORK/control.err" 'node .* \(bravo\) opened a map stream' 10
  STREAMS_BEFORE=$(count "$WORK/control.err" 'node .* \(bravo\) opened a map stream')
}

# recovered START WHAT: both directions answer within 5 s of START, and bravo's map stream is
# opened again within 30 s.
recovered() {
  local start=$1 what=$2
  until_true 5 ping1 "$NB" "$IP_A" || fail "bravo cannot reach alpha within 5s after $what"
  measure "$what.bravo_to_alpha" "$start"
  until_true 5 ping1 "$NA" "$IP_B" || fail "alpha cannot reach bravo within 5s after $what"
  measure "$what.alpha_to_bravo" "$start"
  local want=$((STREAMS_BEFORE + 1))
  until_true 30 eval '[ "$(count "$WORK/control.err" "node .* \(bravo\) opened a map stream")" -ge '"$want"' ]' ||
    fail "bravo's map stream was not opened again within 30s after $what"
  measure "$what.map_stream" "$start"
  kill -0 "$BRAVO_PID" 2>/dev/null || fail "bravo stopped"
}

# bravo moves to another address on the same link.
case_address() {
  mesh_setup
  local start
  start=$(now)
  ip -n "$NB" addr add 10.99.0.12/24 dev "$VB"
  ip -n "$NB" addr del 10.99.0.2/24 dev "$VB"
  until_true 5 grep -qE '\(bravo\) endpoints \[.*10\.99\.0\.12:' "$WORK/control.err" ||
    fail "bravo's new endpoint was not reported within 5s"
  measure address.endpoint_reported "$start"
  recovered "$start" address
  grep -qE 'network changed: .*10\.99\.0\.12 added' "$WORK/bravo.err" || fail "bravo did not log the change"
}

# bravo's link is down for 20 s.
case_link() {
  mesh_setup
  ip -n "$NB" link set "$VB" down
  wait_for "$WORK/bravo.err" "network changed: .*link $VB down" 10
  sleep 20
  local start
  start=$(now)
  ip -n "$NB" link set "$VB" up
  wait_for "$WORK/bravo.err" "network changed: .*link $VB up" 10
  recovered "$start" link
}

# bravo is frozen for 60 s, as the peers and the server see a sleeping host.
case_sleep() {
  mesh_setup
  HEARTBEATS_BEFORE=$(count "$WORK/control.err" 'heartbeat from node .* \(bravo\)')
  kill -STOP "$BRAVO_PID"
  sleep 60
  local start
  start=$(now)
  kill -CONT "$BRAVO_PID"
  recovered "$start" sleep
  grep -qE 'network changed: process was frozen for' "$WORK/bravo.err" || fail "bravo did not notice it was frozen"
  # Healthy afterwards: the heartbeat that fell due during the freeze gets through.
  wait_for "$WORK/control.err" 'heartbeat from node .* \(bravo\)' 15 "$((HEARTBEATS_BEFORE + 1))"
  ping_until "$NA" "$IP_B" 5 || fail "the mesh broke after the freeze"
}

# The control plane's host silently drops bravo's TCP while the tunnel keeps working: bravo
# learns of it only through its calls' deadlines, and is back on a stream once the drop ends.
case_control_drop() {
  mesh_setup
  local port=${CONTROL##*:}
  ip netns exec "$NA" nft -f - <<NFT || fail "cannot install the drop rules"
table inet nchdrop {
  chain input { type filter hook input priority 0; ip saddr 10.99.0.2 tcp dport $port drop; }
  chain output { type filter hook output priority 0; ip daddr 10.99.0.2 tcp sport $port drop; }
}
NFT
  # A heartbeat is due within 30 s and gives up 10 s later.
  wait_for "$WORK/bravo.err" '\[control\] moving to a fresh connection: a call failed' 45
  ping1 "$NB" "$IP_A" || ping1 "$NB" "$IP_A" || fail "the tunnel broke with the control connection"
  local start
  start=$(now)
  ip netns exec "$NA" nft delete table inet nchdrop
  local want=$((STREAMS_BEFORE + 1))
  until_true 40 eval '[ "$(count "$WORK/control.err" "node .* \(bravo\) opened a map stream")" -ge '"$want"' ]' ||
    fail "bravo was not back on a map stream within 40s after the drop ended"
  measure control_drop.map_stream "$start"
  kill -0 "$BRAVO_PID" 2>/dev/null || fail "bravo stopped"
}

declare -F "case_$1" >/dev/null || { echo "unknown case $1" >&2; exit 2; }
"case_$1"
