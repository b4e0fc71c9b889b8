#!/bin/bash
# tavrin-wg and wireguard-go over an IPv6 underlay carrying IPv6 and IPv4 inside: IPv6
# endpoints in UAPI and `wg show`, and TCP segmentation of IPv6 traffic.
# Usage: wg_ipv6.sh <tavrin-wg>
TAVRIN_WG=$1
source "$(dirname "$0")/wg_netns.sh"

make_namespaces
umask 077
in_a ip addr add fd00:77::1/64 dev "$VETH_A" nodad
in_b ip addr add fd00:77::2/64 dev "$VETH_B" nodad
wg genkey >"$WORK/a.key"; wg pubkey <"$WORK/a.key" >"$WORK/a.pub"
wg genkey >"$WORK/b.key"; wg pubkey <"$WORK/b.key" >"$WORK/b.pub"
start_device "$NS_A" "$IF_A" tavrin
start_device "$NS_B" "$IF_B" go
in_a wg set "$IF_A" private-key "$WORK/a.key" listen-port 51820 \
  peer "$(cat "$WORK/b.pub")" endpoint "[fd00:77::2]:51820" allowed-ips "fd01::2/128,$TUN_B/32"
in_b wg set "$IF_B" private-key "$WORK/b.key" listen-port 51820 \
  peer "$(cat "$WORK/a.pub")" allowed-ips "fd01::1/128,$TUN_A/32"
in_a ip addr add fd01::1/64 dev "$IF_A" nodad; in_a ip addr add "$TUN_A/24" dev "$IF_A"; in_a ip link set "$IF_A" up
in_b ip addr add fd01::2/64 dev "$IF_B" nodad; in_b ip addr add "$TUN_B/24" dev "$IF_B"; in_b ip link set "$IF_B" up

in_a ping -6 -c 3 -W 2 -i 0.2 fd01::2 >/dev/null || { echo "IPv6 ping failed"; cat "$WORK"/*.log; exit 1; }
in_b ping -c 3 -W 2 -i 0.2 "$TUN_A" >/dev/null || { echo "IPv4 ping failed"; exit 1; }
in_b iperf3 -s -1 -B fd01::2 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.3
in_a timeout 20 iperf3 -6 -c fd01::2 -t 2 -J >"$WORK/iperf.json"
bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$WORK/iperf.json")
echo "iperf3 over IPv6: $((bps / 1000000)) Mbit/s"
[ "$bps" -gt 1000000 ] || { echo "throughput too low"; exit 1; }
in_a wg show "$IF_A" endpoints | grep -qF "[fd00:77::2]:51820" || { echo "IPv6 endpoint missing"; exit 1; }
echo "ok"
