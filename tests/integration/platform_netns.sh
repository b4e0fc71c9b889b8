#!/bin/bash
# Runs the Linux platform's host changes for real inside a network namespace of its own
# (the router), on a TUN device that no process holds. Two more namespaces stand for a mesh
# peer and a LAN host behind the router, joined to it by veth pairs.
set -euo pipefail
check=$1
ns=tvplat$$
peer=tvplatm$$
lan=tvplatl$$
iface=tvp$$

cleanup() {
  for n in "$ns" "$peer" "$lan"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT

for n in "$ns" "$peer" "$lan"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
done
ip -n "$ns" tuntap add dev "$iface" mode tun

# peer 100.64.0.2 <-> router 100.64.0.1; it sends the LAN's traffic to the router.
ip -n "$ns" link add name mesh0 type veth peer name mesh0 netns "$peer"
ip -n "$ns" addr add 100.64.0.1/32 dev mesh0
ip -n "$ns" link set mesh0 up
ip -n "$ns" route add 100.64.0.2/32 dev mesh0
ip -n "$peer" addr add 100.64.0.2/32 dev mesh0
ip -n "$peer" link set mesh0 up
ip -n "$peer" route add 100.64.0.1/32 dev mesh0
ip -n "$peer" route add 10.1.0.0/16 via 100.64.0.1 dev mesh0

# router 10.1.0.1 <-> LAN host 10.1.0.2, which has no route back to the mesh range.
ip -n "$ns" link add name lan0 type veth peer name lan0 netns "$lan"
ip -n "$ns" addr add 10.1.0.1/16 dev lan0
ip -n "$ns" link set lan0 up
ip -n "$lan" addr add 10.1.0.2/16 dev lan0
ip -n "$lan" link set lan0 up

TAVRIN_TEST_NETNS=$ns TAVRIN_TEST_PEER_NETNS=$peer TAVRIN_TEST_IFACE=$iface ip netns exec "$ns" "$check"
