#!/usr/bin/env bash
# MagicDNS beside dnsmasq answering the same mesh names from a hosts file, both on loopback in
# one network namespace made for the run, measured by dnsperf: queries per second with 100
# outstanding, and the average latency with one. Runs alternate, three of each by default;
# the summary gives medians with min-max and MagicDNS's ratio to dnsmasq.
# Usage: bench/magicdns.sh [--build DIR] [--names N] [--seconds S] [--runs R]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build NAMES=1000 SECS=5 RUNS=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2; shift 2 ;;
    --names) NAMES=$2; shift 2 ;;
    --seconds) SECS=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
SERVE=$BUILD/magicdns_serve
[ -x "$SERVE" ] || cmake --build "$BUILD" --target magicdns_serve
for tool in dnsperf dnsmasq; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup --deps-only installs it" >&2; exit 1; }
done

NS=tavrin-bench-dns-$$
WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
in_ns() { ip netns exec "$NS" "$@"; }

# The same names both ways: peer-N.mesh.internal at 100.64.x.y; every name asked in turn.
for ((i = 1; i <= NAMES; i++)); do
  addr="100.64.$((i / 250)).$((i % 250 + 1))"
  echo "$addr peer-$i.mesh.internal" >>"$WORK/hosts"
  echo "peer-$i.mesh.internal A" >>"$WORK/queries"
done

# Started with ip netns exec itself, which becomes the server: the pid is the one to stop.
ip netns exec "$NS" "$SERVE" 127.0.0.1:5301 "$WORK/hosts" >"$WORK/magicdns.log" 2>&1 &
pids+=($!)
ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$WORK/hosts" \
  --listen-address=127.0.0.1 --bind-interfaces --port=5302 --user=root --cache-size=10000 \
  >"$WORK/dnsmasq.log" 2>&1 &
pids+=($!)
for port in 5301 5302; do
  for _ in $(seq 50); do
    in_ns dig +short +tries=1 +time=1 -p "$port" @127.0.0.1 peer-1.mesh.internal A | grep -q . && break
    sleep 0.1
  done
done

# perf <port> <outstanding>: "qps avg_latency_us"
perf() {
  in_ns dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/queries" -l "$SECS" -c 1 -q "$2" 2>&1 |
    awk '/Queries per second/ {q = $4} /Average Latency/ {l = $4 * 1e6} /Queries lost/ {lost = $3}
         END {printf "%.0f %.1f %s\n", q, l, lost}'
}

declare -A rate lat
for ((r = 1; r <= RUNS; r++)); do
  for server in magicdns:5301 dnsmasq:5302; do
    name=${server%%:*} port=${server##*:}
    read -r q _ lost <<<"$(perf "$port" 100)"
    read -r _ l _ <<<"$(perf "$port" 1)"
    rate[$name]+="$q " lat[$name]+="$l "
    echo "run $r $name: $q q/s at 100 outstanding (lost $lost), $l us average at 1"
  done
done

python3 - "${rate[magicdns]}" "${rate[dnsmasq]}" "${lat[magicdns]}" "${lat[dnsmasq]}" "$NAMES" <<'PY'
import statistics, sys
rm, rd, lm, ld = ([float(x) for x in s.split()] for s in sys.argv[1:5])
def show(xs, unit):
    return f"{statistics.median(xs):.1f} {unit} ({min(xs):.1f}-{max(xs):.1f})"
print(f"{sys.argv[5]} names; medians with min-max")
print(f"q/s at 100 outstanding: MagicDNS {show(rm, '')}, dnsmasq {show(rd, '')}, "
      f"ratio {statistics.median(rm) / statistics.median(rd):.2f}")
print(f"latency at 1 outstanding: MagicDNS {show(lm, 'us')}, dnsmasq {show(ld, 'us')}, "
      f"ratio {statistics.median(lm) / statistics.median(ld):.2f}")
PY
