#!/bin/bash
# Side-by-side data-plane figures of tavrin-wg and Debian's wireguard-go in one run: the
# same two namespaces and the same veth pair, each implementation on both ends in turn.
# Prints TCP throughput (iperf3, 1 and 4 streams), ping latency, CPU seconds per GB moved
# (both device processes together) and peak memory, then tavrin-wg's ratios.
# Usage: bench/throughput.sh [path/to/tavrin-wg] [seconds per iperf3 run]
TAVRIN_WG=${1:-build/tavrin-wg}
SECS=${2:-5}
TAVRIN_WG=$(realpath "$TAVRIN_WG")
source "$(dirname "$(realpath "$0")")/../tests/integration/wg_netns.sh"

make_namespaces
umask 077
wg genkey >"$WORK/a.key"; wg pubkey <"$WORK/a.key" >"$WORK/a.pub"
wg genkey >"$WORK/b.key"; wg pubkey <"$WORK/b.key" >"$WORK/b.pub"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# iperf_client <server> <json out> [options]: retried while the server is not up yet.
iperf_client() {
  local server=$1 out=$2; shift 2
  for _ in 1 2 3 4 5; do
    in_a iperf3 -c "$server" -t "$SECS" -J "$@" >"$out" && return 0
    sleep 0.5
  done
  echo "iperf3 failed: $(cat "$out")" >&2
  return 1
}

# measure <kind> <index>: prints "gbit1 gbit4 rtt_ms cpu_s_per_gb peak_mb"
measure() {
  local kind=$1 n=$2
  local ifa="${IF_A}$n" ifb="${IF_B}$n" port=$((51820 + n))
  local ta="192.168.$((100 + n)).1" tb="192.168.$((100 + n)).2"
  start_device "$NS_A" "$ifa" "$kind"; local pa=${PIDS[-1]}
  start_device "$NS_B" "$ifb" "$kind"; local pb=${PIDS[-1]}
  configure in_a "$ifa" "$WORK/a.key" "$(cat "$WORK/b.pub")" "$ta" "$tb" "$UNDER_B" "$port"
  configure in_b "$ifb" "$WORK/b.key" "$(cat "$WORK/a.pub")" "$tb" "$ta" "$UNDER_A" "$port"
  in_a ping -c 3 -W 2 -i 0.2 "$tb" >/dev/null

  local rtt
  rtt=$(in_a ping -c 50 -i 0.02 -q "$tb" | awk -F/ '/rtt/ {print $5}')

  in_b iperf3 -s -D -B "$tb" -I "$WORK/iperf-$n.pid"
  sleep 0.3
  local before=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  iperf_client "$tb" "$WORK/p1-$n.json"
  iperf_client "$tb" "$WORK/p4-$n.json" -P 4
  local after=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  kill "$(cat "$WORK/iperf-$n.pid")" 2>/dev/null || true
  local peak=$(( $(peak_kb "$pa") > $(peak_kb "$pb") ? $(peak_kb "$pa") : $(peak_kb "$pb") ))
  kill "$pa" "$pb" || true
  wait "$pa" "$pb" 2>/dev/null || true

  python3 - "$WORK/p1-$n.json" "$WORK/p4-$n.json" "$((after - before))" "$(getconf CLK_TCK)" "$rtt" "$peak" <<'PY'
import json, sys
p1, p4 = (json.load(open(f))["end"]["sum_received"] for f in sys.argv[1:3])
ticks, hz, rtt, peak = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
gb = (p1["bytes"] + p4["bytes"]) / 1e9
print(f'{p1["bits_per_second"]/1e9:.3f} {p4["bits_per_second"]/1e9:.3f} {rtt:.3f} {ticks/hz/gb:.3f} {peak/1024:.1f}')
PY
}

# Run in this shell (not a command substitution) so the exit trap knows every process.
measure go 1 >"$WORK/go.txt"
measure tavrin 2 >"$WORK/tavrin.txt"
go=$(cat "$WORK/go.txt"); tv=$(cat "$WORK/tavrin.txt")
in_b iperf3 -s -1 -D -B "$UNDER_B" -I "$WORK/iperf-raw.pid"; sleep 0.3
raw=$(in_a iperf3 -c "$UNDER_B" -t 2 -J | python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))')

python3 - "$go" "$tv" "$raw" "$(nproc)" <<'PY'
import sys
go, tv = ([float(x) for x in s.split()] for s in sys.argv[1:3])
names = ["TCP 1 stream (Gbit/s)", "TCP 4 streams (Gbit/s)", "ping avg RTT (ms)",
         "CPU seconds per GB", "peak memory (MiB)"]
print(f"veth raw TCP: {sys.argv[3]} Gbit/s; {sys.argv[4]} cores")
print(f'{"":26}{"wireguard-go":>14}{"tavrin-wg":>12}{"ratio":>9}')
for name, g, t in zip(names, go, tv):
    print(f"{name:26}{g:14.3f}{t:12.3f}{t/g if g else 0:9.2f}")
PY
