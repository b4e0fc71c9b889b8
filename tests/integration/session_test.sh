#!/usr/bin/env bash
# The real `tavrin up` against the development control plane, one case per run:
#   session_test.sh <case>   with TAVRIN and DEVCONTROL naming the binaries (run as root).
. "$(dirname "$0")/session_lib.sh"

# A namespace with the control plane on its loopback and an address a node can advertise.
single_node_setup() {
  new_ns NS a
  ip -n "$NS" link add d0 type veth peer name d1
  ip -n "$NS" addr add 10.98.0.1/24 dev d0
  ip -n "$NS" link set d0 up
  ip -n "$NS" link set d1 up
  start_devcontrol "$NS" --listen 127.0.0.1:0 "$@"
}

registered() {
  wait_for "$WORK/$1.out" "^Registered as $1 with IP 100\.[0-9.]+$" "${2:-60}" "${3:-1}"
}

case_pin() {
  single_node_setup
  start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
  registered alpha
  local out="$WORK/alpha.out" err="$WORK/alpha.err"
  grep -qxF "Control channel: TLS, server key pinned to ${PIN:0:19}..." "$out" || fail "no control-channel line"
  wait_for "$out" '^Connected to mesh\. Press Ctrl\+C to disconnect\.$' 20
  # The STUN responder beside the node, on loopback, sees it there.
  wait_for "$out" '^Reported endpoints: \[10\.98\.0\.1:41641 127\.0\.0\.1:41641\]$' 20
  wait_for "$out" '^Access policy: ' 20
  wait_for "$err" '\[netmap\] update received: 0 peers' 20
  wait_for "$WORK/control.err" 'node .* \(alpha\) endpoints \[10\.98\.0\.1:41641 127\.0\.0\.1:41641\]' 10
  # The first heartbeat follows 30 seconds after the session starts.
  wait_for "$WORK/control.err" 'heartbeat from node .* \(alpha\)' 45

  local ip key id
  ip=$(sed -n 's/^Registered as alpha with IP //p' "$out")
  key=$(state_field alpha node_key)
  id=$(state_field alpha node_id)
  [ "$(state_field alpha mesh_ip)" = "$ip" ] || fail "state.json mesh_ip is not $ip"
  [ ${#key} = 44 ] || fail "state.json node_key '$key' is not a base64 key"
  [ -n "$id" ] || fail "state.json has no node_id"
  [ "$(jq -r --arg s "$CONTROL" '.server_pins[$s]' "$WORK/alpha/state.json")" = "$PIN" ] || fail "server_pins lacks the pin"
  [ "$(jq -c --arg s "$CONTROL" '.server_pin_sets[$s]' "$WORK/alpha/state.json")" = "[\"$PIN\"]" ] ||
    fail "server_pin_sets lacks the pin"
  stop_node "$NODE_PID"
  grep -q 'Daemon shutting down\.' "$err" || fail "no shutdown line after the interrupt"

  # Without a trust option the remembered pin verifies the same server.
  start_node "$NS" alpha --server "$CONTROL"
  wait_for "$err" "\[daemon\] verifying $CONTROL against the key pinned on a previous connection" 30
  registered alpha 60 2
  [ "$(sed -n 's/^Registered as alpha with IP //p' "$out" | sort -u)" = "$ip" ] || fail "mesh IP changed"
  [ "$(state_field alpha node_key)" = "$key" ] || fail "node key changed"
}

case_ca() {
  single_node_setup
  local ca="$CONTROL_DATA/control-tls.crt"
  start_node "$NS" alpha --server "$CONTROL" --tls-ca "$ca" --tls-server-name tavrin-devcontrol
  registered alpha
  grep -qxF "Control channel: TLS, verified against $ca" "$WORK/alpha.out" || fail "no CA control-channel line"
  wait_for "$WORK/alpha.out" '^Connected to mesh\.' 20
  [ "$(jq -r '.server_pins // {} | length' "$WORK/alpha/state.json")" = 0 ] || fail "CA mode remembered a pin"
}

case_wrong_pin() {
  single_node_setup
  run_node "$NS" alpha 60 --server "$CONTROL" --tls-pin "sha256:$(printf '0%.0s' $(seq 64))"
  [ "$NODE_RC" = 1 ] || fail "exit status $NODE_RC, want 1"
  grep -q '^Error: failed to register node: ' "$WORK/alpha.err" || fail "no registration failure"
  grep -qF "the server's key does not match any --tls-pin" "$WORK/alpha.err" || fail "no key-mismatch explanation"
  grep -q '^Registered as' "$WORK/alpha.out" && fail "registered despite a wrong pin"
  return 0
}

case_no_trust() {
  single_node_setup
  run_node "$NS" alpha 60 --server "$CONTROL"
  [ "$NODE_RC" = 1 ] || fail "exit status $NODE_RC, want 1"
  grep -qF "Error: tlsid: no way to verify the server's identity: pass --tls-pin=sha256:" "$WORK/alpha.err" ||
    fail "no missing-trust error"
  grep -q 'Registered as' "$WORK/alpha.out" && fail "registered without any trust"
  return 0
}

case_approval() {
  single_node_setup --manual-approval
  start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
  registered alpha
  wait_for "$WORK/alpha.err" '\[daemon\] this device is registered but awaiting approval; asking again every 30s' 20
  grep -q '\[netmap\] update received' "$WORK/alpha.err" && fail "a map arrived before approval"
  admin "$NS" "/approve?node=alpha"
  # The next poll comes 22.5 to 37.5 seconds after the first refusal.
  wait_for "$WORK/alpha.err" '\[daemon\] this device has been approved' 45
  wait_for "$WORK/alpha.err" '\[netmap\] update received: 0 peers' 20
  wait_for "$WORK/control.err" 'node .* \(alpha\) opened a map stream' 20
}

case_key_expiry() {
  single_node_setup
  start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
  registered alpha
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 20
  local key
  key=$(state_field alpha node_key)
  admin "$NS" "/expire?node=alpha"
  # The open stream, or at the latest the next heartbeat, learns of the expiry.
  wait_for "$WORK/alpha.err" "registration has expired; registering again with the stored auth key" 45
  registered alpha 30 2
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 20 2
  [ "$(state_field alpha node_key)" = "$key" ] || fail "the node key changed on re-registration"
  kill -0 "$NODE_PID" 2>/dev/null || fail "the node stopped"
}

# A session the control plane forgets ends, and the node registers again with its keys.
case_revoke() {
  single_node_setup
  start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
  registered alpha
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 20
  admin "$NS" "/revoke?node=alpha"
  wait_for "$WORK/alpha.err" '\[daemon\] the control plane no longer knows this session \(.*code = Unauthenticated.*\); registering again' 45
  wait_for "$WORK/alpha.err" "registration has expired; registering again with the stored auth key" 45
  registered alpha 30 2
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 20 2
}

case_control_restart() {
  single_node_setup
  start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
  registered alpha
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 20
  stop_devcontrol
  wait_for "$WORK/alpha.err" '^[0-9/]+ [0-9:]+ Netmap stream error: .+, reconnecting in 3s$' 20
  start_devcontrol "$NS" --listen "$CONTROL"
  wait_for "$WORK/control.err" 'node .* \(alpha\) opened a map stream' 30 2
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 30 2
  kill -0 "$NODE_PID" 2>/dev/null || fail "the node stopped"
}

# A second stop signal during the teardown changes nothing: the node still exits on its normal
# path and takes down what it set up.
case_second_signal() {
  single_node_setup
  start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
  registered alpha
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 20
  ip -n "$NS" route show 100.64.0.0/10 | grep -q . || fail "no mesh route while connected"
  # The first signal starts the teardown; more follow until the process is gone, so that one
  # lands in every stage of it. (SIGTERM: a background job of a script ignores SIGINT once its
  # watcher no longer takes it.)
  kill -INT "$NODE_PID"
  local deadline=$((SECONDS + 15))
  while kill -0 "$NODE_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.01
    kill -TERM "$NODE_PID" 2>/dev/null
  done
  kill -0 "$NODE_PID" 2>/dev/null && fail "node did not stop within 15s"
  local rc=0
  wait "$NODE_PID" 2>/dev/null || rc=$?
  [ "$rc" = 0 ] || fail "node ended with status $rc after two signals"
  grep -q 'Daemon shutting down\.' "$WORK/alpha.err" || fail "no shutdown line"
  ip -n "$NS" link show "tv${SESSION_ID}a" >/dev/null 2>&1 && fail "the interface outlived the session"
  ip -n "$NS" route show 100.64.0.0/10 | grep -q . && fail "the mesh route outlived the session"
  return 0
}

# The update check waits on a DNS server that never answers (30 s a try, as the namespace's
# resolver configuration says); an interrupt still ends the node at once.
case_silent_dns() {
  single_node_setup
  mkdir -p "/etc/netns/$NS"
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"/etc/netns/$NS/resolv.conf"
  # Notes each question it gets and answers none.
  ip netns exec "$NS" python3 -u -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("listening")
while True:
    s.recvfrom(512)
    print("question")' >"$WORK/dns.out" &
  PIDS+=($!)
  wait_for "$WORK/dns.out" '^listening$' 10
  start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN" --update-url https://releases.tavrin.test/api/v1/version
  registered alpha
  wait_for "$WORK/alpha.err" '\[netmap\] update received' 20
  wait_for "$WORK/dns.out" '^question$' 10
  stop_node "$NODE_PID" 5
}

# Two nodes in two namespaces joined by a veth pair, the control plane beside the first.
case_mesh() {
  local a b
  new_ns a a
  new_ns b b
  link_ns "$a" 10.99.0.1/24 "$b" 10.99.0.2/24
  start_devcontrol "$a" --listen 10.99.0.1:0
  start_node "$a" alpha --server "$CONTROL" --tls-pin "$PIN"
  local alpha_pid=$NODE_PID
  registered alpha
  start_node "$b" bravo --server "$CONTROL" --tls-pin "$PIN"
  registered bravo
  local ip_a ip_b
  ip_a=$(sed -n 's/^Registered as alpha with IP //p' "$WORK/alpha.out" | head -1)
  ip_b=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
  wait_for "$WORK/alpha.out" "^Peer: bravo \($ip_b\) candidates=10\.99\.0\.2:41641$" 30
  wait_for "$WORK/bravo.out" "^Peer: alpha \($ip_a\) candidates=10\.99\.0\.1:41641$" 30
  wait_for "$WORK/alpha.out" '^Access policy: none configured for this mesh$' 10

  ping_until "$a" "$ip_b" 20 || fail "no ping reply across the mesh"
  ip netns exec "$a" ping -c 3 -i 0.3 -W 2 "$ip_b" >"$WORK/ping.out" 2>&1 || fail "lost pings across the mesh"
  ping_until "$b" "$ip_a" 20 || fail "no ping reply the other way"

  # An enforced policy that grants bravo nothing: alpha can no longer reach it.
  admin "$a" /policy '{"enforced":true,"rules":[]}'
  wait_for "$WORK/bravo.out" '^Access policy: in force, and it grants this node nothing — all inbound traffic is dropped$' 20
  ip netns exec "$a" ping -c 2 -i 0.3 -W 1 "$ip_b" >>"$WORK/ping.out" 2>&1 && fail "ping passed an enforced empty policy"

  # One rule admitting the mesh to every mesh address again.
  admin "$a" /policy \
    '{"enforced":true,"rules":[{"src_ips":["100.64.0.0/10"],"dst_ports":[{"net":"100.64.0.0/10","port_start":0,"port_end":65535}]}]}'
  wait_for "$WORK/bravo.out" '^Access policy: 1 inbound rules in force$' 20
  ping_until "$a" "$ip_b" 20 || fail "no ping reply under the rule"

  # The first node leaves: the interface route is gone from its namespace.
  stop_node "$alpha_pid"
  ip -n "$a" route show 100.64.0.0/10 | grep -q . && fail "the mesh route outlived the session"
  return 0
}

# bravo routes for a LAN (a third namespace) once the control plane approves the prefix; alpha
# accepts it, installs the route on its interface and reaches the LAN host through bravo.
case_subnet_router() {
  local a b c
  new_ns a a
  new_ns b b
  new_ns c c
  link_ns "$a" 10.99.0.1/24 "$b" 10.99.0.2/24
  link_ns "$b" 10.77.0.1/24 "$c" 10.77.0.2/24
  start_devcontrol "$a" --listen 10.99.0.1:0
  start_node "$b" bravo --server "$CONTROL" --tls-pin "$PIN" --advertise-routes 10.77.0.0/24
  local bravo_pid=$NODE_PID
  wait_for "$WORK/bravo.out" '^Subnet router: forwarding for 10\.77\.0\.0/24 \(snat=true\), waiting for approval$' 60
  start_node "$a" alpha --server "$CONTROL" --tls-pin "$PIN" --accept-routes
  registered alpha
  wait_for "$WORK/alpha.out" '^Peer: bravo ' 30

  admin "$a" "/routes?node=bravo&routes=10.77.0.0/24"
  wait_for "$WORK/alpha.err" "\[routes\] 10\.77\.0\.0/24 via bravo \(100\.[0-9.]+\)" 20
  ip -n "$a" route show 10.77.0.0/24 | grep -q "dev tv${SESSION_ID}a" || fail "no route to the LAN on alpha's interface"
  ping_until "$a" 10.77.0.2 20 || fail "no ping reply from the LAN host behind bravo"

  # When bravo's session ends its forwarding ends with it.
  stop_node "$bravo_pid"
  ip netns exec "$b" nft list tables | grep -q . && fail "bravo left its masquerading table behind"
  return 0
}

[ $# = 1 ] || { echo "usage: $0 <case>" >&2; exit 2; }
declare -F "case_$1" >/dev/null || { echo "unknown case $1" >&2; exit 2; }
"case_$1"
echo "PASS: $1"
