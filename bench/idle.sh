#!/bin/bash
# What a connected node costs while nothing happens: two `tavrin up` nodes on the development
# control plane, one in each of two namespaces joined by a veth pair, left alone after one ping
# between them. Over the measured window it samples each node's resident memory and threads,
# and counts its wake-ups as the voluntary and involuntary context switches of every thread
# (/proc/<pid>/task/*/status). Prints a table per node and each thread's share.
# Usage: bench/idle.sh [build directory] [seconds measured] [seconds settled first]
BUILD=$(realpath "${1:-build}")
SECS=${2:-60}
SETTLE=${3:-10}
TAVRIN=$BUILD/tavrin
DEVCONTROL=$BUILD/tavrin-devcontrol
source "$(dirname "$(realpath "$0")")/../tests/integration/wg_netns.sh"
source "$(dirname "$(realpath "$0")")/measure_lib.sh"

# node <ns> <name>: `tavrin up` in that namespace with its own state directory.
node() {
  mkdir -p "$WORK/$2"
  ip netns exec "$1" env TAVRIN_STATE_DIR="$WORK/$2" TAVRIN_SOCKET_PATH="$WORK/$2.sock" \
    "$TAVRIN" up --authkey "idle-$id" --hostname "$2" --interface "tvi${id}${2:0:1}" \
    --server "$CONTROL" --tls-pin "$PIN" --accept-dns=false --update-url= \
    >"$WORK/$2.out" 2>"$WORK/$2.err" &
  PIDS+=($!)
}

# threads <pid>: one line per thread: tid, name, context switches so far.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v name="$(tr ' ' _ <"$t/comm" 2>/dev/null)" \
      '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {if (name != "") print tid, name, n}' \
      "$t/status" 2>/dev/null
  done
}

make_namespaces
ip netns exec "$NS_A" "$DEVCONTROL" --data "$WORK/control" --authkey "idle-$id" \
  --admin 127.0.0.1:0 --listen "$UNDER_A:0" >"$WORK/control.out" 2>"$WORK/control.err" &
PIDS+=($!)
wait_line "$WORK/control.out" '^admin http://'
PIN=$(grep -m1 '^sha256:' "$WORK/control.out")
CONTROL=$(grep -m1 '^grpc ' "$WORK/control.out" | cut -d' ' -f2)
node "$NS_A" alpha; pa=${PIDS[-1]}
node "$NS_B" bravo; pb=${PIDS[-1]}
wait_line "$WORK/alpha.out" '^Peer: bravo '
wait_line "$WORK/bravo.out" '^Peer: alpha '
ip_b=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
for _ in $(seq 30); do in_a ping -c 1 -W 1 "$ip_b" >/dev/null 2>&1 && break; done
in_a ping -c 1 -W 1 "$ip_b" >/dev/null || { echo "no ping between the nodes" >&2; exit 1; }
sleep "$SETTLE"

for n in alpha bravo; do
  pid=$pa; [ $n = bravo ] && pid=$pb
  threads "$pid" >"$WORK/$n.before"
done
sleep "$SECS"
for n in alpha bravo; do
  pid=$pa; [ $n = bravo ] && pid=$pb
  threads "$pid" >"$WORK/$n.after"
  awk '/^VmRSS/ {print $2}' "/proc/$pid/status" >"$WORK/$n.rss"
done

python3 - "$WORK" "$SECS" <<'PY'
import sys
work, secs = sys.argv[1], float(sys.argv[2])
def read(path):
    out = {}
    for line in open(path):
        tid, name, n = line.split()
        out[tid] = (name, int(n))
    return out
print(f'{"node":8}{"RSS (MiB)":>11}{"threads":>9}{"wake-ups/s":>12}')
shares = {}
for node in ("alpha", "bravo"):
    before, after = read(f"{work}/{node}.before"), read(f"{work}/{node}.after")
    rss = int(open(f"{work}/{node}.rss").read()) / 1024
    per = {}
    for tid, (name, n) in after.items():
        per[(name, tid)] = n - before.get(tid, (name, 0))[1]
    total = sum(per.values())
    print(f"{node:8}{rss:11.1f}{len(after):9d}{total / secs:12.2f}")
    shares[node] = per
for node, per in shares.items():
    print(f"\n{node}: thread, wake-ups/s")
    for (name, tid), n in sorted(per.items(), key=lambda kv: (-kv[1], kv[0])):
        print(f"  {name:18}{tid:>9}{n / secs:8.2f}")
PY
