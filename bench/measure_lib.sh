# Measuring helpers of the bench scripts: a log line awaited, CPU and memory of a process,
# iperf3 runs from the first namespace, and one summary line per measured set-up. Sourced after
# tests/integration/wg_netns.sh, not run; expects SECS (seconds per iperf3 run).

# wait_line FILE PATTERN: until FILE holds a line matching PATTERN, at most 60 s.
wait_line() {
  for _ in $(seq 300); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "no line matching '$2' in $1:" >&2
  tail -n 30 "$1" "${1%.out}.err" >&2
  return 1
}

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

# measure_path <name> <peer address> <pid> <pid>: TCP throughput (1 and 4 streams) to the peer
# address in the second namespace, ping latency, and CPU and peak memory of the two processes
# that carry the traffic. Prints "gbit1 gbit4 rtt_ms cpu_s_per_gb peak_mb".
measure_path() {
  local name=$1 peer=$2 pa=$3 pb=$4
  local rtt
  rtt=$(in_a ping -c 50 -i 0.02 -q "$peer" | awk -F/ '/rtt/ {print $5}')

  in_b iperf3 -s -D -B "$peer" -I "$WORK/iperf-$name.pid"
  sleep 0.3
  local before=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  iperf_client "$peer" "$WORK/p1-$name.json"
  iperf_client "$peer" "$WORK/p4-$name.json" -P 4
  local after=$(( $(cpu_ticks "$pa") + $(cpu_ticks "$pb") ))
  kill "$(cat "$WORK/iperf-$name.pid")" 2>/dev/null || true
  local peak=$(( $(peak_kb "$pa") > $(peak_kb "$pb") ? $(peak_kb "$pa") : $(peak_kb "$pb") ))

  python3 - "$WORK/p1-$name.json" "$WORK/p4-$name.json" "$((after - before))" "$(getconf CLK_TCK)" "$rtt" "$peak" <<'PY'
import json, sys
p1, p4 = (json.load(open(f))["end"]["sum_received"] for f in sys.argv[1:3])
ticks, hz, rtt, peak = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
gb = (p1["bytes"] + p4["bytes"]) / 1e9
print(f'{p1["bits_per_second"]/1e9:.3f} {p4["bits_per_second"]/1e9:.3f} {rtt:.3f} {ticks/hz/gb:.3f} {peak/1024:.1f}')
PY
}

# raw_tcp: one iperf3 run over the bare veth pair, in Gbit/s.
raw_tcp() {
  in_b iperf3 -s -1 -D -B "$UNDER_B" -I "$WORK/iperf-raw.pid"; sleep 0.3
  in_a iperf3 -c "$UNDER_B" -t 2 -J |
    python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}

# compare <base name> <base figures> <name> <figures> <raw gbit>: the table, with name's ratios to base.
compare() {
  python3 - "$@" "$(nproc)" <<'PY'
import sys
bname, base, name, other, raw, cores = sys.argv[1:7]
base, other = ([float(x) for x in s.split()] for s in (base, other))
rows = ["TCP 1 stream (Gbit/s)", "TCP 4 streams (Gbit/s)", "ping avg RTT (ms)",
        "CPU seconds per GB", "peak memory (MiB)"]
print(f"veth raw TCP: {raw} Gbit/s; {cores} cores")
print(f'{"":26}{bname:>14}{name:>14}{"ratio":>9}')
for row, b, o in zip(rows, base, other):
    print(f"{row:26}{b:14.3f}{o:14.3f}{o/b if b else 0:9.2f}")
PY
}

# wg_keys: a key pair for each end of the WireGuard devices.
wg_keys() {
  (umask 077
   wg genkey >"$WORK/a.key"; wg pubkey <"$WORK/a.key" >"$WORK/a.pub"
   wg genkey >"$WORK/b.key"; wg pubkey <"$WORK/b.key" >"$WORK/b.pub")
}

# measure_wg <tavrin|go> <index>: a pair of bare WireGuard devices of that kind over the veth pair,
# on tunnel addresses and a port of their own; prints measure_path's figures.
measure_wg() {
  local kind=$1 n=$2
  local ifa="${IF_A}$n" ifb="${IF_B}$n" port=$((51820 + n))
  local ta="192.168.$((100 + n)).1" tb="192.168.$((100 + n)).2"
  start_device "$NS_A" "$ifa" "$kind"; local pa=${PIDS[-1]}
  start_device "$NS_B" "$ifb" "$kind"; local pb=${PIDS[-1]}
  configure in_a "$ifa" "$WORK/a.key" "$(cat "$WORK/b.pub")" "$ta" "$tb" "$UNDER_B" "$port"
  configure in_b "$ifb" "$WORK/b.key" "$(cat "$WORK/a.pub")" "$tb" "$ta" "$UNDER_A" "$port"
  in_a ping -c 3 -W 2 -i 0.2 "$tb" >/dev/null
  measure_path "$kind-$n" "$tb" "$pa" "$pb"
  kill "$pa" "$pb" || true
  wait "$pa" "$pb" 2>/dev/null || true
}
