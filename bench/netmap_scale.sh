#!/usr/bin/env bash
# Network maps of N peers on one real node: the development control plane starts holding N
# registered nodes (written to its state file), one `tavrin up` node joins in the same network
# namespace and receives them. Per run it reports the node's own measure of the map from its
# arrival to applied (device, socket layer, filter, routes, status list and MagicDNS; the
# "[netmap] applied" log line), checks that the local API lists N peers and that MagicDNS answers
# the last of them, then removes one node on the control plane and reports the time to apply
# that map, and the node's RSS (now and peak). Runs alternate over the sizes, three by default;
# the summary gives medians with min-max.
# Usage: bench/netmap_scale.sh [--build DIR] [--runs R] [N...]   (default N: 1000 5000 10000)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build RUNS=3 SIZES=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    *) SIZES+=("$1"); shift ;;
  esac
done
[ ${#SIZES[@]} -gt 0 ] || SIZES=(1000 5000 10000)
TAVRIN=$(realpath "$BUILD/tavrin")
DEVCONTROL=$(realpath "$BUILD/tavrin-devcontrol")
export TAVRIN DEVCONTROL
. tests/integration/session_lib.sh
NS_PREFIX=tvmaps  # after the library, which sets its own
# PROFILE=FILE records the node with perf into FILE (the RSS figures are then perf's own).
[ -n "${PROFILE:-}" ] && NODE_WRAPPER=(perf record -F 1999 -g -o "$PROFILE" --)

# write_state FILE N: N approved nodes peer-1..peer-N with random keys, one endpoint each on a
# network the node has no route to.
write_state() {
  python3 - "$1" "$2" <<'PY'
import base64, hashlib, json, os, sys
path, n = sys.argv[1], int(sys.argv[2])
nodes = []
for i in range(1, n + 1):
    key = base64.b64encode(os.urandom(32)).decode()
    nodes.append({"id": "n" + hashlib.sha256(key.encode()).hexdigest()[:12], "node_key": key,
                  "hostname": f"peer-{i}", "ipv4": f"100.64.{i // 250}.{i % 250 + 1}", "approved": True,
                  "endpoints": [f"198.18.{i // 250}.{i % 250 + 1}:41641"]})
with open(path, "w") as f:
    json.dump({"nodes": nodes, "policy": {}}, f)
os.chmod(path, 0o600)
PY
}

# applied_ms LOG COUNT: the time of the first "[netmap] applied COUNT peers in ..." line, in ms
# (later maps with the same peers, say after an endpoint update, change nothing).
applied_ms() {
  grep -E "\[netmap\] applied $2 peers in " "$1" | head -1 | sed -E 's/.* in ([0-9.]+)(ns|µs|us|ms|s)$/\1 \2/' |
    awk '{f = ($2 == "s") ? 1000 : ($2 == "ms") ? 1 : ($2 == "ns") ? 1e-6 : 1e-3; printf "%.1f\n", $1 * f}'
}

run_once() {
  local n=$1 run=$2
  new_ns BENCH_NS "n${n}r${run}"
  local ns=$BENCH_NS
  CONTROL_DATA="$WORK/control-$n-$run"
  mkdir -p "$CONTROL_DATA"
  write_state "$CONTROL_DATA/state.json" "$n"
  start_devcontrol "$ns" --listen 127.0.0.1:0
  local name="node$n$run" err
  err="$WORK/$name.err"
  start_node "$ns" "$name" --server "$CONTROL" --tls-pin "$PIN"
  local node=$NODE_PID
  wait_for "$err" "\[netmap\] applied $n peers in " 300
  local first
  first=$(applied_ms "$err" "$n")
  local listed
  listed=$(node_cli "$ns" "$name" peers --json | jq 'length')
  [ "$listed" = "$n" ] || fail "the local API lists $listed peers, not $n"
  local meship
  meship=$(node_cli "$ns" "$name" ip)
  ip netns exec "$ns" dig +short +tries=3 +time=2 @"$meship" "peer-$n.mesh.internal" A | grep -qxF "100.64.$((n / 250)).$((n % 250 + 1))" ||
    fail "MagicDNS does not answer peer-$n"
  admin "$ns" "/delete?node=peer-7"
  wait_for "$err" "\[netmap\] applied $((n - 1)) peers in " 120
  local change
  change=$(applied_ms "$err" "$((n - 1))")
  local rss hwm
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$node/status")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$node/status")
  echo "N=$n run $run: first map ${first} ms, one peer removed ${change} ms, RSS $((rss / 1024)) MB (peak $((hwm / 1024)) MB)"
  echo "$n $first $change $((rss / 1024)) $((hwm / 1024))" >>"$WORK/results"
  stop_node "$node" 60
  stop_devcontrol
}

for ((r = 1; r <= RUNS; r++)); do
  for n in "${SIZES[@]}"; do run_once "$n" "$r"; done
done

python3 - "$WORK/results" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    n, *fig = line.split()
    rows[int(n)].append([float(x) for x in fig])
def show(xs, unit):
    return f"{statistics.median(xs):.1f} {unit} ({min(xs):.1f}-{max(xs):.1f})"
print("medians with min-max")
for n in sorted(rows):
    cols = list(zip(*rows[n]))
    print(f"N={n}: first map {show(cols[0], 'ms')}, one peer removed {show(cols[1], 'ms')}, "
          f"RSS {show(cols[2], 'MB')}, peak {show(cols[3], 'MB')}")
PY
