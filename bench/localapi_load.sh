#!/usr/bin/env bash
# The local API under load while the mesh carries traffic: two nodes in namespaces on the
# development control plane, iperf3 through the tunnel between them, and bursts of concurrent
# clients asking one daemon for /status and /peers over its control socket. Prints each burst's
# request rate and latency percentiles, and the daemon's resident memory before the first burst,
# right after each one and a few seconds later. Needs root.
#   bench/localapi_load.sh [build dir] [clients] [requests per burst] [bursts]
BUILD=$(realpath "${1:-build}")
CLIENTS=${2:-50}
REQUESTS=${3:-1000}
BURSTS=${4:-3}
export TAVRIN=$BUILD/tavrin DEVCONTROL=$BUILD/tavrin-devcontrol
LOAD=$BUILD/localapi_load
. "$(dirname "$(realpath "$0")")/../tests/integration/session_lib.sh"
[ -x "$LOAD" ] || fail "no $LOAD (configure with TAVRIN_BENCH=ON)"

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
# The heap in use as malloc counts it (malloc_stats through gdb, into the daemon's log): when the
# resident size stays up while this does not, the allocator kept pages, nothing leaked.
heap() {
  command -v gdb >/dev/null || return 0
  gdb -p "$1" -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1
  awk '/^Total/ {t = 1} t && /^in use bytes/ {use = $NF; t = 0} END {if (use) printf ", heap in use %d kB", use / 1024}' "$2"
}

new_ns NS l
new_ns NS_B m
link_ns "$NS" 10.99.0.1/24 "$NS_B" 10.99.0.2/24
start_devcontrol "$NS" --listen 10.99.0.1:0
start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
ALPHA_PID=$NODE_PID
start_node "$NS_B" bravo --server "$CONTROL" --tls-pin "$PIN"
wait_for "$WORK/bravo.out" '^Registered as bravo with IP 100\.[0-9.]+$' 60
IP_B=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
wait_for "$WORK/alpha.out" "^Peer: bravo \($IP_B\)" 30
wait_for "$WORK/alpha.err" "\[local-api\] listening on " 5
ping_until "$NS" "$IP_B" 20 || fail "no ping reply from bravo"

# Traffic for the whole run, stopped by the clean-up with the rest.
ip netns exec "$NS_B" iperf3 -s -B "$IP_B" >"$WORK/iperf-server.out" 2>&1 &
PIDS+=($!)
sleep 0.5
ip netns exec "$NS" iperf3 -c "$IP_B" -t 600 -i 0 >"$WORK/iperf-client.out" 2>&1 &
IPERF=$!
PIDS+=("$IPERF")
sleep 2
kill -0 "$IPERF" 2>/dev/null || fail "iperf3 is not running: $(cat "$WORK/iperf-client.out")"

report() { echo "rss $(rss_kb "$ALPHA_PID") kB, $(threads "$ALPHA_PID") threads$(heap "$ALPHA_PID" "$WORK/alpha.err")"; }
echo "daemon before: $(report)"
for burst in $(seq "$BURSTS"); do
  "$LOAD" "$WORK/alpha.sock" "$CLIENTS" "$REQUESTS" | sed "s/^/burst $burst: /" || fail "burst $burst had wrong replies"
  echo "  right after: $(report)"
  sleep 5
  echo "  5 s later:   $(report)"
done
kill -0 "$IPERF" 2>/dev/null || fail "iperf3 stopped during the bursts: $(cat "$WORK/iperf-client.out")"
kill -INT "$IPERF"
wait "$IPERF"
# Interrupted, the client prints only its own count: the sender's line.
SENT=$(grep -E ' sender$' "$WORK/iperf-client.out" | tail -1)
[ -n "$SENT" ] && ! grep -q ' 0\.00 Bytes' <<<"$SENT" || fail "no traffic through the tunnel: $(cat "$WORK/iperf-client.out")"
echo "iperf3 through the tunnel during the bursts: $SENT"
