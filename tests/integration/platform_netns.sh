#!/bin/bash
# Runs the Linux platform's host changes for real inside a network namespace of its own,
# on a TUN device that no process holds.
set -euo pipefail
check=$1
ns=tvplat$$
iface=tvp$$

cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev "$iface" mode tun
# A LAN the host reaches directly, which an accepted route must not take over.
ip -n "$ns" tuntap add dev lan0 mode tun
ip -n "$ns" link set lan0 up
ip -n "$ns" addr add 10.1.0.1/16 dev lan0

TAVRIN_TEST_NETNS=$ns TAVRIN_TEST_IFACE=$iface ip netns exec "$ns" "$check"
