#!/usr/bin/env bash
# Two nodes that cannot reach each other over UDP talk through the relay, move to a direct path
# as soon as one opens, and get the relay back after it was cut off for a while.
#
#   alpha 198.51.100.2 --+
#                        internet 192.0.2.1: control plane, STUN and relay (TCP 3340)
#   bravo 203.0.113.2 ---+
#
# The internet forwards between the nodes; a filter there drops the UDP between them (never
# the UDP to the STUN server or the TCP to the relay), so disco finds no direct path. Then:
#   - each node's peer view shows the path "relay" and the nodes ping each other through it;
#   - the relay refuses the nodes' connections for a few seconds: they log the lost session and
#     the reconnect, and traffic flows through the relay again;
#   - a session the control plane forgets is rebuilt with a new relay client;
#   - the UDP filter goes: both move to a direct path, losing at most one ping of a 0.2 s stream;
#   - a control plane that issues expired relay tokens: the node says why the relay refuses it.
#   relay_path_test.sh   with TAVRIN and DEVCONTROL naming the binaries (run as root).
. "$(dirname "$0")/session_lib.sh"

NS_PREFIX=rlw
RELAY=192.0.2.1:3340

new_ns NET i
new_ns NA a
new_ns NB b
ip -n "$NET" addr add 192.0.2.1/32 dev lo
ip netns exec "$NET" sysctl -qw net.ipv4.ip_forward=1 || fail "no forwarding on the internet"
wire "$NA" eth0 198.51.100.2/24 "$NET" na 198.51.100.1/24
wire "$NB" eth0 203.0.113.2/24 "$NET" nb 203.0.113.1/24
ip -n "$NA" route add default via 198.51.100.1
ip -n "$NB" route add default via 203.0.113.1

# block_udp / block_relay: tables in the internet's filter, each removed by unblock NAME.
block_udp() {
  ip netns exec "$NET" nft -f - <<'EOF' || fail "cannot load the UDP block"
table ip rlw_udp {
  chain forward {
    type filter hook forward priority filter;
    ip saddr { 198.51.100.2, 203.0.113.2 } ip daddr { 198.51.100.2, 203.0.113.2 } meta l4proto udp drop
  }
}
EOF
}
# A reset rather than a silent drop: the nodes learn of it at their next write instead of at
# the keepalive a minute later.
block_relay() {
  ip netns exec "$NET" nft -f - <<EOF || fail "cannot load the relay block"
table ip rlw_tcp {
  chain input { type filter hook input priority filter; tcp dport ${RELAY##*:} reject with tcp reset; }
}
EOF
}
unblock() { ip netns exec "$NET" nft delete table ip "$1" || fail "cannot remove table $1"; }

block_udp
start_devcontrol "$NET" --listen 192.0.2.1:0 --relay-listen "$RELAY"
grep -qx "relay $RELAY" "$WORK/control.out" || fail "devcontrol names no relay at $RELAY: $(cat "$WORK/control.out")"
start_node "$NA" alpha --server "$CONTROL" --tls-pin "$PIN" --relay "$RELAY"
PID_A=$NODE_PID
start_node "$NB" bravo --server "$CONTROL" --tls-pin "$PIN" --relay "$RELAY"
PID_B=$NODE_PID
wait_for "$WORK/alpha.out" '^Registered as alpha with IP 100\.[0-9.]+$' 60
wait_for "$WORK/bravo.out" '^Registered as bravo with IP 100\.[0-9.]+$' 60
IP_A=$(sed -n 's/^Registered as alpha with IP //p' "$WORK/alpha.out" | head -1)
IP_B=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
RELAY_RE=${RELAY//./\\.}
wait_for "$WORK/alpha.err" "\[relay\] connected to $RELAY_RE$" 30
wait_for "$WORK/bravo.err" "\[relay\] connected to $RELAY_RE$" 30

node_cli "$NA" alpha status --json >"$WORK/status-a.json" || fail "status --json failed"
jq -e --arg relay "$RELAY" '.relay == $relay and .relay_connected == true' "$WORK/status-a.json" >/dev/null ||
  fail "alpha's status does not show its relay connected: $(cat "$WORK/status-a.json")"

# expect_path NS NAME PEER REGEX SECONDS: until the node's peer view shows a path to PEER matching REGEX.
expect_path() {
  local deadline=$((SECONDS + $5))
  while [ "$SECONDS" -lt "$deadline" ]; do
    node_cli "$1" "$2" peers --json >"$WORK/peers-$2.json" 2>/dev/null &&
      jq -e --arg name "$3" --arg re "$4" '.[] | select(.name == $name) | .path | test($re)' \
        "$WORK/peers-$2.json" >/dev/null && return 0
    sleep 0.2
  done
  fail "$2 never showed a path to $3 matching '$4': $(cat "$WORK/peers-$2.json" 2>/dev/null)"
}
expect_path "$NA" alpha bravo '^relay$' 40
expect_path "$NB" bravo alpha '^relay$' 40
ping_until "$NA" "$IP_B" 30 || fail "no ping reply from bravo through the relay"
ping_until "$NB" "$IP_A" 30 || fail "no ping reply from alpha through the relay"
ip netns exec "$NA" ping -c 3 -i 0.3 -W 2 "$IP_B" >/dev/null 2>&1 || fail "lost pings through the relay"
expect_path "$NA" alpha bravo '^relay$' 5

# The relay cut off for about five seconds while both nodes send through it.
block_relay
ip netns exec "$NA" ping -c 40 -i 0.25 -W 1 "$IP_B" >/dev/null 2>&1 &
PING_A=$!
ip netns exec "$NB" ping -c 40 -i 0.25 -W 1 "$IP_A" >/dev/null 2>&1 &
PING_B=$!
PIDS+=("$PING_A" "$PING_B")
wait_for "$WORK/alpha.err" "\[relay\] session to $RELAY_RE lost after [0-9.]+m?s; reconnecting$" 10
sleep 5
unblock rlw_tcp
wait_for "$WORK/alpha.err" "\[relay\] connected to $RELAY_RE after [0-9]+s down \([1-9][0-9]* failed attempts\)$" 45
wait "$PING_A" "$PING_B" 2>/dev/null
ping_until "$NA" "$IP_B" 20 || fail "no ping reply from bravo once the relay came back"
ping_until "$NB" "$IP_A" 20 || fail "no ping reply from alpha once the relay came back"
expect_path "$NA" alpha bravo '^relay$' 5

# A session the control plane forgets is rebuilt: the old relay client is closed before its
# socket layer goes (whose relay reader would otherwise never end), and the new one connects.
admin "$NET" "/revoke?node=alpha"
wait_for "$WORK/alpha.out" '^Registered as alpha with IP 100\.[0-9.]+$' 45 2
wait_for "$WORK/alpha.err" "\[relay\] connected to $RELAY_RE$" 30 2
ping_until "$NA" "$IP_B" 30 || fail "no ping reply from bravo through the relay after alpha registered again"
expect_path "$NA" alpha bravo '^relay$' 5

# The UDP between the nodes let through during a steady stream of pings.
ip netns exec "$NA" ping -c 60 -i 0.2 -W 1 "$IP_B" >"$WORK/switch.ping" 2>&1 &
PING_SWITCH=$!
PIDS+=("$PING_SWITCH")
sleep 2
unblock rlw_udp
expect_path "$NA" alpha bravo '^direct 203\.0\.113\.2:[0-9]+$' 20
expect_path "$NB" bravo alpha '^direct 198\.51\.100\.2:[0-9]+$' 20
wait "$PING_SWITCH" 2>/dev/null
read -r SENT GOT < <(sed -n 's/^\([0-9]*\) packets transmitted, \([0-9]*\) received.*/\1 \2/p' "$WORK/switch.ping")
[ -n "${SENT:-}" ] || fail "no ping summary: $(cat "$WORK/switch.ping")"
[ $((SENT - GOT)) -le 1 ] || fail "lost $((SENT - GOT)) of $SENT pings moving from the relay to the direct path"

# Both nodes stop cleanly with their relay client running.
stop_node "$PID_A"
stop_node "$PID_B"

# A control plane whose relay tokens have expired: the relay refuses the node, which says why.
stop_devcontrol
start_devcontrol "$NET" --listen 192.0.2.1:0 --relay-listen "$RELAY" --relay-token-expired
start_node "$NA" charlie --server "$CONTROL" --tls-pin "$PIN" --relay "$RELAY"
wait_for "$WORK/charlie.out" '^Registered as charlie with IP 100\.[0-9.]+$' 60
wait_for "$WORK/charlie.err" \
  '\[relay\] handshake refused and the membership token expired at [0-9T:-]+Z: the control plane has not issued a fresh one' 30
node_cli "$NA" charlie status --json >"$WORK/status-c.json" || fail "status --json failed"
jq -e '.relay_connected == false' "$WORK/status-c.json" >/dev/null ||
  fail "charlie's status shows a relay connected with an expired token: $(cat "$WORK/status-c.json")"
exit 0
