#!/bin/bash
# Sessions are renewed while traffic flows: with the protocol timers shortened (rekey after
# 3 s instead of 120 s), a steady ping keeps getting answers across several rekeys and
# `wg show` reports newer handshakes.
# Usage: wg_rekey.sh <tavrin-wg> <go|tavrin>
TAVRIN_WG=$1; PEER_KIND=$2
source "$(dirname "$0")/wg_netns.sh"

# Only tavrin-wg reads the variable; wireguard-go keeps its standard timers.
setup_pair tavrin "$PEER_KIND" TAVRIN_WG_REKEY_SECONDS=3

in_a ping -c 1 -W 2 "$TUN_B" >/dev/null
peer_b=$(cat "$WORK/b.pub")
first=$(in_a wg show "$IF_A" latest-handshakes | awk '{print $2}')
in_a ping -c 45 -i 0.2 -W 1 "$TUN_B" >"$WORK/ping" || true
last=$(in_a wg show "$IF_A" latest-handshakes | awk '{print $2}')
received=$(awk '/packets transmitted/ {print $4}' "$WORK/ping")
echo "first handshake $first, last $last, $received/45 pings answered"
[ "$last" -ge $((first + 3)) ] || { echo "no rekey seen"; cat "$WORK"/*.log; exit 1; }
# A ping may be lost in the instant a session is swapped, never a run of them.
[ "$received" -ge 42 ] || { echo "pings lost across rekeys"; cat "$WORK/ping"; exit 1; }
echo "ok"
