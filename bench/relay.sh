#!/bin/bash
# Relay throughput figures: builds the release benchmark and runs it for 1420-byte payloads
# (a WireGuard datagram at the default MTU) and for 64-byte ones (per-frame cost).
# Usage: bench/relay.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-5}
cmake --preset release >/dev/null
cmake --build build --target relay_throughput
build/relay_throughput "$SECS" 1420
build/relay_throughput "$SECS" 64
