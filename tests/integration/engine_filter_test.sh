#!/usr/bin/env bash
# Two engines in namespaces joined by a veth pair. Pings cross the tunnel; an enforced policy
# that does not admit the pinging node drops every echo request and counts it; a policy that
# admits it lets pings through again. `wg show` reads the engine over its UAPI socket.
set -euo pipefail
node=$1
id=$$
ns1=tveng1-$id ns2=tveng2-$id
if1=tva$id if2=tvb$id
tmp=$(mktemp -d)
pids=()

cleanup() {
  # End of input makes a node close its engine, which removes its UAPI socket.
  for fd in ${w1:-} ${w2:-}; do eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "/var/run/wireguard/$if1.sock" "/var/run/wireguard/$if2.sock"
  ip netns del "$ns1" 2>/dev/null || true
  ip netns del "$ns2" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

ip netns add "$ns1"
ip netns add "$ns2"
ip link add "va$id" netns "$ns1" type veth peer name "vb$id" netns "$ns2"
ip -n "$ns1" addr add 192.168.77.1/24 dev "va$id"
ip -n "$ns2" addr add 192.168.77.2/24 dev "vb$id"
for ns in "$ns1" "$ns2"; do ip -n "$ns" link set lo up; done
ip -n "$ns1" link set "va$id" up
ip -n "$ns2" link set "vb$id" up

# start <n> <ns> <ifname>: runs a node with its command and reply pipes on fds w<n>/r<n>.
start() {
  mkfifo "$tmp/$1.in" "$tmp/$1.out"
  ip netns exec "$2" "$node" "$3" <"$tmp/$1.in" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  pids+=($!)
  exec {w}>"$tmp/$1.in" {r}<"$tmp/$1.out"
  eval "w$1=$w r$1=$r"
  read -r -t 10 -u "$r" reply || fail "node $1 did not start"
  [[ $reply == "ok $3" ]] || fail "node $1: $reply"
}

# say <n> <command...>: sends a command and prints the reply; fails on an error reply.
say() {
  local n=$1 w r reply
  shift
  eval "w=\$w$n r=\$r$n"
  echo "$*" >&"$w"
  read -r -t 10 -u "$r" reply || fail "node $n: no reply to '$*'"
  [[ $reply == ok* ]] || fail "node $n: '$*': $reply"
  echo "$reply"
}

# dropped <n>: the filter's dropped count of node n.
dropped() { say "$1" stats | sed -n 's/.*dropped=\([0-9]*\).*/\1/p'; }

start 1 "$ns1" "$if1"
start 2 "$ns2" "$if2"
ip -n "$ns1" addr add 100.64.0.1/32 dev "$if1"
ip -n "$ns1" route add 100.64.0.0/10 dev "$if1"
ip -n "$ns2" addr add 100.64.0.2/32 dev "$if2"
ip -n "$ns2" route add 100.64.0.0/10 dev "$if2"

k1=$(wg genkey) k2=$(wg genkey)
p1=$(wg pubkey <<<"$k1") p2=$(wg pubkey <<<"$k2")
say 1 key "$k1" >/dev/null
say 2 key "$k2" >/dev/null
say 1 port 51820 >/dev/null
say 2 port 51820 >/dev/null
say 1 peer "$p2" 192.168.77.2:51820 100.64.0.2 >/dev/null
say 2 peer "$p1" 192.168.77.1:51820 100.64.0.1 >/dev/null
say 1 apply >/dev/null
say 2 apply >/dev/null

ip netns exec "$ns1" ping -c 3 -i 0.2 -w 10 100.64.0.2 >/dev/null || fail "no pings through the tunnel"
say 1 status | grep -q ":handshake=true,tx=[1-9]" || fail "node 1 reports no handshake: $(say 1 status)"
ip netns exec "$ns1" wg show "$if1" peers | grep -qx "$p2" || fail "wg show does not list the peer"
[[ $(dropped 2) == 0 ]] || fail "drops without a policy"

# Only some other node may reach node 2: the echo requests from node 1 are refused there.
say 2 policy 100.64.9.9/32 >/dev/null
if ip netns exec "$ns1" ping -c 3 -i 0.2 -W 1 100.64.0.2 >/dev/null; then fail "pings passed a policy that refuses them"; fi
[[ $(dropped 2) == 3 ]] || fail "expected 3 dropped echo requests: $(say 2 stats)"
[[ $(dropped 1) == 0 ]] || fail "node 1 dropped packets: $(say 1 stats)"

say 2 policy 100.64.0.1/32 >/dev/null
ip netns exec "$ns1" ping -c 3 -i 0.2 -w 10 100.64.0.2 >/dev/null || fail "pings refused by a policy that admits them"
[[ $(dropped 2) == 3 ]] || fail "admitted pings counted as dropped: $(say 2 stats)"

echo quit >&"$w1"
read -r -t 10 -u "$r1" reply && [[ $reply == ok ]] || fail "node 1 did not close cleanly: ${reply:-}"
echo "PASS"
