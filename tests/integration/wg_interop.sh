#!/bin/bash
# tavrin-wg against a peer (Debian's wireguard-go, or tavrin-wg itself) in two network
# namespaces: pings, a bounded iperf3 stream, and `wg show` reading tavrin-wg's counters.
# Usage: wg_interop.sh <tavrin-wg> <go|tavrin>
TAVRIN_WG=$1; PEER_KIND=$2
source "$(dirname "$0")/wg_netns.sh"

setup_pair tavrin "$PEER_KIND"

# The peer starts the handshake here (tavrin-wg answers); the rekey test has tavrin-wg start it.
in_b ping -c 3 -W 2 -i 0.2 "$TUN_A" >"$WORK/ping1" || { cat "$WORK/ping1" "$WORK"/*.log; exit 1; }
in_a ping -c 3 -W 2 -i 0.2 "$TUN_B" >/dev/null

in_b iperf3 -s -1 -B "$TUN_B" >"$WORK/iperf-server" 2>&1 &
PIDS+=($!)
sleep 0.3
in_a timeout 20 iperf3 -c "$TUN_B" -t 3 -J >"$WORK/iperf.json"
bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$WORK/iperf.json")
echo "iperf3 tavrin-wg -> $PEER_KIND: $((bps / 1000000)) Mbit/s"
[ "$bps" -gt 1000000 ] || { echo "throughput too low"; exit 1; }

# wg show reads tavrin-wg through its UAPI socket.
peer_b=$(cat "$WORK/b.pub")
hs=$(in_a wg show "$IF_A" latest-handshakes | awk -v k="$peer_b" '$1 == k {print $2}')
read -r _ rx tx < <(in_a wg show "$IF_A" transfer)
now=$(date +%s)
echo "handshake $hs (now $now) rx $rx tx $tx"
[ -n "$hs" ] && [ "$hs" -gt $((now - 60)) ] && [ "$hs" -le "$now" ] || { echo "bad handshake time"; exit 1; }
# The iperf3 stream moved well over a megabyte each way (payload plus acks).
[ "$tx" -gt 1000000 ] && [ "$rx" -gt 10000 ] || { echo "bad byte counts"; exit 1; }
in_a wg show "$IF_A" endpoints | grep -q "$UNDER_B:51820" || { echo "endpoint missing"; exit 1; }
echo "ok"
