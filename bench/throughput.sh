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
source "$(dirname "$(realpath "$0")")/measure_lib.sh"

make_namespaces
wg_keys

# Run in this shell (not a command substitution) so the exit trap knows every process.
measure_wg go 1 >"$WORK/go.txt"
measure_wg tavrin 2 >"$WORK/tavrin.txt"
go=$(cat "$WORK/go.txt"); tv=$(cat "$WORK/tavrin.txt")
raw=$(raw_tcp)
compare wireguard-go "$go" tavrin-wg "$tv" "$raw"
