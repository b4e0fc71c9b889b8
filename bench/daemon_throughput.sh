#!/bin/bash
# The tunnel a user gets, side by side with the bare device: two `tavrin up` nodes on the
# development control plane, one in each of two namespaces joined by a veth pair, with iperf3
# between their mesh addresses; then a pair of tavrin-wg devices on the same veth pair. Prints
# TCP throughput (1 and 4 streams), ping latency, CPU seconds per GB moved (both processes that
# carry the tunnel together) and peak memory, then the daemon's ratios to tavrin-wg.
# Usage: bench/daemon_throughput.sh [build directory] [seconds per iperf3 run]
# With PROFILE=<file>, the sending node is profiled (perf record) while the traffic runs.
# With RELAY=1, the nodes get no UDP to each other but STUN's, so the daemon's figures are those
# of the relay path (the control plane's relay server, in the first namespace).
BUILD=$(realpath "${1:-build}")
SECS=${2:-5}
TAVRIN_WG=$BUILD/tavrin-wg
TAVRIN=$BUILD/tavrin
DEVCONTROL=$BUILD/tavrin-devcontrol
source "$(dirname "$(realpath "$0")")/../tests/integration/wg_netns.sh"
source "$(dirname "$(realpath "$0")")/measure_lib.sh"

RELAY_OPTS=()
# node <ns> <name>: `tavrin up` in that namespace with its own state directory.
node() {
  mkdir -p "$WORK/$2"
  ip netns exec "$1" env TAVRIN_STATE_DIR="$WORK/$2" TAVRIN_SOCKET_PATH="$WORK/$2.sock" \
    "$TAVRIN" up --authkey "bench-$id" --hostname "$2" --interface "tvd${id}${2:0:1}" \
    --server "$CONTROL" --tls-pin "$PIN" --accept-dns=false --update-url= ${RELAY_OPTS[@]+"${RELAY_OPTS[@]}"} \
    >"$WORK/$2.out" 2>"$WORK/$2.err" &
  PIDS+=($!)
}

# measure_daemon: prints measure_path's figures for the mesh path between the two nodes.
measure_daemon() {
  ip netns exec "$NS_A" "$DEVCONTROL" --data "$WORK/control" --authkey "bench-$id" \
    --admin 127.0.0.1:0 --listen "$UNDER_A:0" ${RELAY_OPTS[@]+--relay-listen "$UNDER_A:3340"} >"$WORK/control.out" 2>"$WORK/control.err" &
  PIDS+=($!)
  wait_line "$WORK/control.out" '^admin http://'
  PIN=$(grep -m1 '^sha256:' "$WORK/control.out")
  CONTROL=$(grep -m1 '^grpc ' "$WORK/control.out" | cut -d' ' -f2)
  node "$NS_A" alpha; local pa=${PIDS[-1]}
  node "$NS_B" bravo; local pb=${PIDS[-1]}
  wait_line "$WORK/alpha.out" '^Peer: bravo '
  wait_line "$WORK/bravo.out" '^Peer: alpha '
  local ip_b
  ip_b=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
  for _ in $(seq 30); do in_a ping -c 1 -W 1 "$ip_b" >/dev/null 2>&1 && break; done
  local perf=""
  if [ -n "${PROFILE:-}" ]; then
    perf record -q -F 499 -g -p "$pa" -o "$PROFILE" >/dev/null 2>&1 &
    perf=$!
  fi
  measure_path daemon "$ip_b" "$pa" "$pb"
  if [ -n "$perf" ]; then kill -INT "$perf"; wait "$perf" || true; fi
  kill -INT "$pa" "$pb" || true
  wait "$pa" "$pb" 2>/dev/null || true
}

make_namespaces
wg_keys
LABEL="tavrin up"
if [ -n "${RELAY:-}" ]; then
  RELAY_OPTS=(--relay "$UNDER_A:3340")
  LABEL="tavrin relay"
  in_b nft -f - <<EOF
table ip bench_relay {
  chain output { type filter hook output priority filter; oifname "$VETH_B" udp dport != 3478 drop; }
  chain input { type filter hook input priority filter; iifname "$VETH_B" udp sport != 3478 drop; }
}
EOF
fi
# Run in this shell (not a command substitution) so the exit trap knows every process.
measure_daemon >"$WORK/daemon.txt"
if [ -n "${RELAY:-}" ]; then in_b nft delete table ip bench_relay; fi
measure_wg tavrin 2 >"$WORK/tavrin.txt"
raw=$(raw_tcp)
compare tavrin-wg "$(cat "$WORK/tavrin.txt")" "$LABEL" "$(cat "$WORK/daemon.txt")" "$raw"
echo "socket layer:"
grep -h '\[magicsock\]' "$WORK/alpha.err" "$WORK/bravo.err" | sed 's/^/  /' || true
