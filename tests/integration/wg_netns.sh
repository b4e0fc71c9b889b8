# Shared set-up for the WireGuard namespace tests: two namespaces joined by a veth pair,
# one WireGuard device in each, configured with `wg set`. Sourced, not run.
# Needs: TAVRIN_WG (path of tavrin-wg). Names carry the pid so tests can run side by side.
set -euo pipefail

id=$$
NS_A="twgA$id"; NS_B="twgB$id"
IF_A="twa$id"; IF_B="twb$id"
VETH_A="tva$id"; VETH_B="tvb$id"
# Private addresses derived from the pid keep parallel runs apart.
o2=$(( (id / 250) % 250 + 1 )); o3=$(( id % 250 + 1 ))
UNDER_A="10.$o2.$o3.1"; UNDER_B="10.$o2.$o3.2"
TUN_A="172.$(( 16 + id % 16 )).$o3.1"; TUN_B="172.$(( 16 + id % 16 )).$o3.2"
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$NS_A" 2>/dev/null
  ip netns del "$NS_B" 2>/dev/null
  rm -f "/var/run/wireguard/$IF_A.sock" "/var/run/wireguard/$IF_B.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

in_a() { ip netns exec "$NS_A" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }

make_namespaces() {
  ip netns add "$NS_A"
  ip netns add "$NS_B"
  ip link add "$VETH_A" netns "$NS_A" type veth peer name "$VETH_B" netns "$NS_B"
  in_a ip addr add "$UNDER_A/24" dev "$VETH_A"
  in_b ip addr add "$UNDER_B/24" dev "$VETH_B"
  in_a ip link set "$VETH_A" up; in_a ip link set lo up
  in_b ip link set "$VETH_B" up; in_b ip link set lo up
}

# start_device <namespace> <ifname> <tavrin|go> [env...]: runs the device in the
# foreground in the background and waits for its UAPI socket. `ip netns exec` and `env`
# exec, so the pid recorded is the device's own.
start_device() {
  local ns=$1 ifname=$2 kind=$3; shift 3
  local prog=$TAVRIN_WG
  [ "$kind" = go ] && prog=wireguard-go
  ip netns exec "$ns" env "$@" "$prog" -f "$ifname" >"$WORK/$ifname.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do
    [ -S "/var/run/wireguard/$ifname.sock" ] && return 0
    sleep 0.1
  done
  echo "device $ifname did not come up"; cat "$WORK/$ifname.log"; return 1
}

# configure <ns-function> <ifname> <own key file> <peer pub> <own tunnel ip> <peer tunnel ip> <peer underlay ip> <port>
configure() {
  local ns=$1 ifname=$2 key=$3 peerpub=$4 own=$5 peer=$6 under=$7 port=$8
  $ns wg set "$ifname" private-key "$key" listen-port "$port" \
    peer "$peerpub" endpoint "$under:$port" allowed-ips "$peer/32"
  $ns ip addr add "$own/24" dev "$ifname"
  $ns ip link set "$ifname" up
}

# setup_pair <kind A> <kind B> [env for A...]: both devices configured and reachable.
setup_pair() {
  local kind_a=$1 kind_b=$2; shift 2
  make_namespaces
  umask 077
  wg genkey >"$WORK/a.key"; wg pubkey <"$WORK/a.key" >"$WORK/a.pub"
  wg genkey >"$WORK/b.key"; wg pubkey <"$WORK/b.key" >"$WORK/b.pub"
  start_device "$NS_A" "$IF_A" "$kind_a" "$@"
  start_device "$NS_B" "$IF_B" "$kind_b" "$@"
  configure in_a "$IF_A" "$WORK/a.key" "$(cat "$WORK/b.pub")" "$TUN_A" "$TUN_B" "$UNDER_B" 51820
  configure in_b "$IF_B" "$WORK/b.key" "$(cat "$WORK/a.pub")" "$TUN_B" "$TUN_A" "$UNDER_A" 51820
}
