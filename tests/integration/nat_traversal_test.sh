#!/usr/bin/env bash
# Two nodes behind two home routers find a direct path to each other through both NATs.
#
#   alpha 10.0.1.2 -- router A (wan 198.51.100.2) --+
#                                                   internet: control plane and STUN on 192.0.2.1
#   bravo 10.0.2.2 -- router B (wan 203.0.113.2) --+
#
# Each router masquerades its LAN behind its wan address and, like a real home router, drops
# anything new that arrives on its wan side: only a hole the node itself opened lets a peer in.
# The nodes learn their public endpoints by STUN, report them, reach each other directly by
# disco and ping each other's mesh address; then alpha accepts a subnet route that covers
# bravo's public address, and its direct path to bravo is dropped.
#   nat_traversal_test.sh   with TAVRIN and DEVCONTROL naming the binaries (run as root).
. "$(dirname "$0")/session_lib.sh"

NS_PREFIX=msw

# home_router NS: forwarding, masquerade behind wan, and nothing new let in from wan.
home_router() {
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1 || fail "no forwarding in $1"
  ip netns exec "$1" nft -f - <<'EOF' || fail "cannot load the router rules in $1"
table ip msw_nat {
  chain postrouting { type nat hook postrouting priority srcnat; oifname "wan" masquerade; }
}
table inet msw_filter {
  chain input { type filter hook input priority filter; iifname "wan" ct state new drop; }
  chain forward { type filter hook forward priority filter; iifname "wan" ct state new drop; }
}
EOF
}

new_ns NET i
new_ns RA r
new_ns RB s
new_ns NA a
new_ns NB b
ip -n "$NET" addr add 192.0.2.1/32 dev lo
ip netns exec "$NET" sysctl -qw net.ipv4.ip_forward=1 || fail "no forwarding on the internet"
wire "$RA" wan 198.51.100.2/24 "$NET" ra 198.51.100.1/24
wire "$RB" wan 203.0.113.2/24 "$NET" rb 203.0.113.1/24
wire "$RA" lan 10.0.1.1/24 "$NA" eth0 10.0.1.2/24
wire "$RB" lan 10.0.2.1/24 "$NB" eth0 10.0.2.2/24
ip -n "$RA" route add default via 198.51.100.1
ip -n "$RB" route add default via 203.0.113.1
ip -n "$NA" route add default via 10.0.1.1
ip -n "$NB" route add default via 10.0.2.1
home_router "$RA"
home_router "$RB"
# The routers keep strangers out, yet let their own LAN's traffic out and its answers back.
ip netns exec "$NET" ping -c 1 -W 1 198.51.100.2 >/dev/null 2>&1 && fail "router A answered an unsolicited packet"
ip netns exec "$NA" ping -c 1 -W 2 192.0.2.1 >/dev/null 2>&1 || fail "alpha cannot reach the internet through router A"

# The control plane with its STUN responder on 192.0.2.1:3478, the nodes' default STUN server.
start_devcontrol "$NET" --listen 192.0.2.1:0
start_node "$NA" alpha --server "$CONTROL" --tls-pin "$PIN" --accept-routes
start_node "$NB" bravo --server "$CONTROL" --tls-pin "$PIN" --advertise-routes 203.0.113.0/24
wait_for "$WORK/alpha.out" '^Registered as alpha with IP 100\.[0-9.]+$' 60
wait_for "$WORK/bravo.out" '^Registered as bravo with IP 100\.[0-9.]+$' 60
IP_A=$(sed -n 's/^Registered as alpha with IP //p' "$WORK/alpha.out" | head -1)
IP_B=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)

# Each node's public endpoint is its router's wan address, learned by STUN and reported.
wait_for "$WORK/alpha.err" '\[magicsock\] public endpoint is 198\.51\.100\.2:[0-9]+$' 30
wait_for "$WORK/bravo.err" '\[magicsock\] public endpoint is 203\.0\.113\.2:[0-9]+$' 30
PUB_A=$(grep -oE 'public endpoint is 198\.51\.100\.2:[0-9]+$' "$WORK/alpha.err" | tail -1 | cut -d' ' -f4)
PUB_B=$(grep -oE 'public endpoint is 203\.0\.113\.2:[0-9]+$' "$WORK/bravo.err" | tail -1 | cut -d' ' -f4)
wait_for "$WORK/alpha.out" "^Reported endpoints: \[.*${PUB_A//./\\.}.*\]$" 40
wait_for "$WORK/bravo.out" "^Peer: alpha \($IP_A\) candidates=.*${PUB_A//./\\.}" 40
wait_for "$WORK/alpha.out" "^Peer: bravo \($IP_B\) candidates=.*${PUB_B//./\\.}" 40

node_cli "$NA" alpha status --json >"$WORK/status-a.json" || fail "status --json failed"
jq -e --arg pub "$PUB_A" '.public_endpoint == $pub' "$WORK/status-a.json" >/dev/null ||
  fail "alpha's status shows another public endpoint: $(cat "$WORK/status-a.json")"

# expect_direct NS NAME PEER ADDR: until the node's peer view shows a direct path to ADDR.
expect_direct() {
  local deadline=$((SECONDS + 45))
  while [ "$SECONDS" -lt "$deadline" ]; do
    node_cli "$1" "$2" peers --json >"$WORK/peers-$2.json" 2>/dev/null &&
      jq -e --arg name "$3" --arg path "direct $4" \
        '.[] | select(.name == $name) | .path == $path and (.rtt | test("^[0-9.]+(µs|ms|s)$"))' \
        "$WORK/peers-$2.json" >/dev/null && return 0
    sleep 0.5
  done
  fail "$2 never showed a direct path to $3 at $4: $(cat "$WORK/peers-$2.json" 2>/dev/null)"
}
expect_direct "$NA" alpha bravo "$PUB_B"
expect_direct "$NB" bravo alpha "$PUB_A"

ping_until "$NA" "$IP_B" 30 || fail "no ping reply from bravo across the NATs"
ping_until "$NB" "$IP_A" 30 || fail "no ping reply from alpha across the NATs"
ip netns exec "$NA" ping -c 3 -i 0.3 -W 2 "$IP_B" >"$WORK/ping.out" 2>&1 || fail "lost pings across the NATs"

# Bravo's route to the wan side of router B, once approved, puts alpha's direct path to bravo
# inside the tunnel: a path that would carry the tunnel through itself is dropped.
admin "$NET" "/routes?node=bravo&routes=203.0.113.0/24"
wait_for "$WORK/alpha.err" "\[routes\] 203\.0\.113\.0/24 via bravo" 30
wait_for "$WORK/alpha.err" \
  "\[magicsock\] dropping direct path ${PUB_B//./\\.} to .+: it is now routed through the tunnel$" 10
exit 0
