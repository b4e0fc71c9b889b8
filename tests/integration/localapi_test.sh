#!/usr/bin/env bash
# The daemon-client commands against a real `tavrin up` in a network namespace, over the local
# API's Unix socket: status (human and JSON); ip, peers, routes, wg, metrics and ping with a
# second node in a namespace of its own, connected and paused; down, connect, a refused account,
# logout; then a daemon started for another account serving that account.
#   localapi_test.sh   with TAVRIN and DEVCONTROL naming the binaries (run as root).
. "$(dirname "$0")/session_lib.sh"

STRANGER=4242
# Another account must be able to reach the socket's directory and the binary.
chmod 0711 "$WORK"
SOCK="$WORK/alpha.sock"

# cli [setpriv options --] ARGS...: the tavrin command with alpha's socket and state directory.
cli() {
  local as=()
  if [ "${1:-}" = as ]; then
    as=(setpriv --reuid "$2" --regid "$2" --clear-groups)
    shift 2
  fi
  ip netns exec "$NS" "${as[@]}" env TAVRIN_SOCKET_PATH="$SOCK" TAVRIN_STATE_DIR="$WORK/alpha" "$TAVRIN" "$@"
}

# expect_status LABEL SECONDS: until `tavrin status` shows that state label.
expect_status() {
  local deadline=$((SECONDS + $2)) got
  while [ "$SECONDS" -lt "$deadline" ]; do
    got=$(cli status 2>&1) && [ "$(sed -n 's/^Status: *//p' <<<"$got")" = "$1" ] && return 0
    sleep 0.3
  done
  fail "status never showed '$1'; last output: $got"
}

# expect_output FILE TEXT: FILE holds exactly TEXT (printf format, no arguments).
expect_output() {
  # shellcheck disable=SC2059
  cmp -s "$1" <(printf "$2") || fail "output of ${1##*/} is $(od -c "$1" | head -5)"
}

new_ns NS l
new_ns NS_B m
link_ns "$NS" 10.99.0.1/24 "$NS_B" 10.99.0.2/24
start_devcontrol "$NS" --listen 10.99.0.1:0
start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
ALPHA_PID=$NODE_PID
wait_for "$WORK/alpha.out" '^Registered as alpha with IP 100\.[0-9.]+$' 60
wait_for "$WORK/alpha.err" "\[local-api\] listening on $SOCK\$" 5
IP=$(sed -n 's/^Registered as alpha with IP //p' "$WORK/alpha.out")
[ "$(stat -c '%a %u' "$SOCK")" = "600 0" ] || fail "socket is $(stat -c '%a %u' "$SOCK"), not 0600 root"
# The control plane's STUN responder, beside alpha in its namespace, sees it at its own address.
PUBLIC=10.99.0.1:41641
wait_for "$WORK/alpha.err" "\[magicsock\] public endpoint is ${PUBLIC//./\\.}\$" 20

expect_status "Connected ✓" 30
cli status >"$WORK/status.txt" || fail "status failed"
TRUST="tls, server key pinned to ${PIN:0:19}..."
row() { printf '%-18s%s\n' "$1" "$2"; }
{
  row "Status:" "Connected ✓"
  row "IP:" "$IP"
  row "Device name:" alpha
  row "Server:" "$CONTROL"
  row "Uptime:" UPTIME
  row "Peers:" 0
  row "Public endpoint:" "$PUBLIC"
  row "Relay:" "not connected"
  row "Control:" "$TRUST"
} >"$WORK/status.want"
sed -E 's/^(Uptime: +)[0-9hms]+$/\1UPTIME/' "$WORK/status.txt" | diff -u "$WORK/status.want" - >&2 ||
  fail "status output differs"

cli status --json >"$WORK/status.json" || fail "status --json failed"
[ "$(tail -c 2 "$WORK/status.json" | od -An -c | tr -d ' ')" = '}\n' ] || fail "JSON does not end in one newline"
[ "$(jq -r 'keys_unsorted | join(",")' "$WORK/status.json")" = \
  "connected,control,hostname,interface,ip,peer_count,public_endpoint,relay,relay_connected,relay_restricted,server,state,state_detail,update_available,update_url,update_version,uptime" ] ||
  fail "status keys or their order differ: $(cat "$WORK/status.json")"
jq -e --arg ip "$IP" --arg s "$CONTROL" --arg t "$TRUST" --arg i "tv${SESSION_ID}a" --arg pub "$PUBLIC" '
  .connected == true and .state == "connected" and .state_detail == "" and .ip == $ip and .server == $s
  and .hostname == "alpha" and .interface == $i and .control == $t and .peer_count == 0
  and .public_endpoint == $pub and .relay == "" and .relay_connected == false and .relay_restricted == false
  and .update_available == false and (.uptime | test("^[0-9]+s$"))' "$WORK/status.json" >/dev/null ||
  fail "status values differ: $(cat "$WORK/status.json")"
cli status --bogus 2>/dev/null && fail "status accepted an unknown flag"
[ $? = 2 ] || fail "an unknown flag did not exit with status 2"

# expect_fail FILE TEXT ARGS...: the command exits 1 with exactly TEXT on standard error.
expect_fail() {
  local file=$1 text=$2 rc=0
  shift 2
  cli "$@" >/dev/null 2>"$file" || rc=$?
  [ "$rc" = 1 ] || fail "'$*' exited with $rc, not 1"
  [ "$(cat "$file")" = "$text" ] || fail "'$*' said: $(cat "$file")"
}
IFACE="tv${SESSION_ID}a"

cli ip >"$WORK/ip.out" || fail "ip failed"
expect_output "$WORK/ip.out" "$IP\n"

# A second node in its own namespace, reached over the veth pair, and traffic to it.
start_node "$NS_B" bravo --server "$CONTROL" --tls-pin "$PIN"
wait_for "$WORK/bravo.out" '^Registered as bravo with IP 100\.[0-9.]+$' 60
IP_B=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
wait_for "$WORK/alpha.out" "^Peer: bravo \($IP_B\) candidates=10\.99\.0\.2:41641\$" 30
ping_until "$NS" "$IP_B" 20 || fail "no ping reply from bravo"

# Disco confirms the direct path to bravo's address within a few one-second rounds; the round
# trip is known once alpha's own probe has had its answer.
DIRECT="direct 10.99.0.2:41641"
for _ in $(seq 50); do
  cli peers --json >"$WORK/peers.json" || fail "peers --json failed"
  jq -e --arg path "$DIRECT" '.[0].path == $path and .[0].rtt != ""' "$WORK/peers.json" >/dev/null && break
  sleep 0.2
done
[ "$(jq -r '[.[0] | keys_unsorted[]] | join(",")' "$WORK/peers.json")" = \
  "name,ip,dns_name,node_key,path,rtt,last_seen,handshake,tx_bytes,rx_bytes" ] ||
  fail "peer keys or their order differ: $(cat "$WORK/peers.json")"
jq -e --arg ip "$IP_B" --arg path "$DIRECT" 'length == 1 and (.[0] | .name == "bravo" and .ip == $ip
  and .dns_name == "bravo.mesh.internal" and .path == $path and (.rtt | test("^[0-9.]+(µs|ms)$"))
  and .handshake == true and .tx_bytes > 0 and .rx_bytes > 0
  and (.last_seen | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$")))' \
  "$WORK/peers.json" >/dev/null || fail "peer values differ: $(cat "$WORK/peers.json")"
SEEN=$(jq -r '.[0].last_seen' "$WORK/peers.json")
KEY_B=$(jq -r '.[0].node_key' "$WORK/peers.json")
KEY_HEX=$(base64 -d <<<"$KEY_B" | od -An -tx1 | tr -d ' \n')
[ ${#KEY_HEX} = 64 ] || fail "bravo's node key is not 32 bytes of base64"
# The round trip changes with every probe: the columns are checked, not their widths.
cli peers >"$WORK/peers.txt" || fail "peers failed"
[ "$(wc -l <"$WORK/peers.txt")" = 2 ] &&
  [ "$(sed -n 1p "$WORK/peers.txt" | tr -s ' ')" = "NAME IP PATH RTT LAST SEEN" ] &&
  sed -n 2p "$WORK/peers.txt" | tr -s ' ' | grep -qxE "bravo ${IP_B//./\\.} ${DIRECT//./\\.} [0-9.]+(µs|ms) $SEEN" ||
  fail "peers output differs: $(cat "$WORK/peers.txt")"

cli routes --json >"$WORK/routes.json" || fail "routes --json failed"
expect_output "$WORK/routes.json" \
  "[{\"prefix\":\"100.64.0.0/10\",\"via\":\"$IFACE\",\"active\":true,\"kind\":\"mesh\",\"state\":\"installed\"}]\n"
cli routes >"$WORK/routes.txt" || fail "routes failed"
printf '%-15s%-6s%-*s%-6s%s\n' PREFIX KIND $((${#IFACE} + 2)) VIA PEER STATE \
  100.64.0.0/10 mesh $((${#IFACE} + 2)) "$IFACE" - installed | diff -u - "$WORK/routes.txt" >&2 ||
  fail "routes output differs"

# wg takes no flags: --json is ignored, the table is printed.
cli wg --json >"$WORK/wg.txt" || fail "wg failed"
read -r _ _ _ TX RX < <(sed -n 2p "$WORK/wg.txt")
[ "${TX:-0}" -gt 0 ] && [ "${RX:-0}" -gt 0 ] || fail "no bytes counted with bravo: $(cat "$WORK/wg.txt")"
# The device knows each peer by its node key; the endpoint shown is the address the socket
# layer sends bravo's datagrams to, here the direct path.
EP_B=10.99.0.2:41641
{
  printf '%-19s%-*s%-11s%-*s%s\n' "PUBLIC KEY" $((${#EP_B} + 2)) ENDPOINT HANDSHAKE $((${#TX} + 2)) TX RX
  # The key's cell is 17 characters but 19 bytes: padded by hand.
  printf '%s…  %-*s%-11s%-*s%s\n' "${KEY_HEX:0:16}" $((${#EP_B} + 2)) "$EP_B" true $((${#TX} + 2)) "$TX" "$RX"
} | diff -u - "$WORK/wg.txt" >&2 || fail "wg output differs"

# The standard tool reads the daemon's device as it reads any user-space one.
ip netns exec "$NS" wg show "$IFACE" >"$WORK/wgshow.txt" 2>&1 || fail "wg show failed: $(cat "$WORK/wgshow.txt")"
grep -qx "peer: $KEY_B" "$WORK/wgshow.txt" && grep -qx "  endpoint: $EP_B" "$WORK/wgshow.txt" &&
  grep -qx "  allowed ips: $IP_B/32" "$WORK/wgshow.txt" || fail "wg show differs: $(cat "$WORK/wgshow.txt")"
[ "$(ip netns exec "$NS" wg show "$IFACE" endpoints)" = "$KEY_B"$'\t'"$EP_B" ] || fail "wg show endpoints differs"
ip netns exec "$NS" wg showconf "$IFACE" >"$WORK/showconf.txt" 2>&1 || fail "wg showconf failed: $(cat "$WORK/showconf.txt")"
sed -n '/^\[Peer\]$/,$p' "$WORK/showconf.txt" | grep -qx "Endpoint = $EP_B" &&
  grep -qx "PublicKey = $KEY_B" "$WORK/showconf.txt" || fail "wg showconf differs: $(cat "$WORK/showconf.txt")"

# metrics: the text parses with prometheus_client's own parser, the peer's byte counters move
# with traffic and a MagicDNS answer is counted.
scrape() {
  cli metrics >"$WORK/$1.txt" || fail "metrics failed"
  "$(dirname "$0")/metrics_samples.py" <"$WORK/$1.txt" >"$WORK/$1.json" || fail "metrics do not parse: $(cat "$WORK/$1.txt")"
}
scrape metrics1
ip netns exec "$NS" ping -c 3 -i 0.2 -W 2 "$IP_B" >/dev/null || fail "no ping reply from bravo"
[ "$(ip netns exec "$NS" dig @"$IP" +tries=1 +time=5 +short bravo.mesh.internal)" = "$IP_B" ] ||
  fail "MagicDNS did not answer for bravo"
scrape metrics2
jq -e -n --slurpfile a "$WORK/metrics1.json" --slurpfile b "$WORK/metrics2.json" '
  def v($s; $name; $labels): [$s[0][] | select(.name == $name and (.labels | contains($labels))) | .value][0];
  def bravo: {peer: "bravo"};
  def grew($name; $labels): v($a; $name; $labels) > 0 and v($b; $name; $labels) > v($a; $name; $labels);
  grew("tavrin_peer_sent_bytes_total"; bravo) and grew("tavrin_peer_received_bytes_total"; bravo)
  and v($b; "tavrin_magicdns_queries_total"; {result: "answered"}) > v($a; "tavrin_magicdns_queries_total"; {result: "answered"})
  and v($b; "tavrin_peer_path"; bravo + {path: "direct"}) == 1 and v($b; "tavrin_peer_path"; bravo + {path: "relay"}) == 0
  and v($b; "tavrin_peer_rtt_seconds"; bravo) > 0 and v($b; "tavrin_peer_last_handshake_age_seconds"; bravo) >= 0
  and v($b; "tavrin_control_connected"; {}) == 1 and v($b; "tavrin_control_state"; {state: "connected"}) == 1
  and v($b; "tavrin_relay_connected"; {}) == 0 and v($b; "tavrin_filter_dropped_packets_total"; {}) >= 0' >/dev/null ||
  fail "metrics differ: $(diff "$WORK/metrics1.txt" "$WORK/metrics2.txt")"

# bash completion of `ping` offers the running daemon's peers, through the program it completes.
printf '#!/bin/sh\nexec ip netns exec %s env TAVRIN_SOCKET_PATH=%s %s "$@"\n' "$NS" "$SOCK" "$TAVRIN" >"$WORK/tavrin-alpha"
chmod +x "$WORK/tavrin-alpha"
# shellcheck disable=SC1090
got=$(. "$TAVRIN_BASH_COMPLETION" && COMP_WORDS=("$WORK/tavrin-alpha" ping b) COMP_CWORD=2 && _tavrin && echo "${COMPREPLY[*]}")
[ "$got" = bravo ] || fail "completion of 'ping b' offers '$got', not bravo"

# ping: four echoes through the daemon, by name; a target that is no peer; one inside the mesh
# range that nobody holds (each echo waits out its 2 s); flags are not parsed.
cli ping bravo >"$WORK/ping.out" || fail "ping failed"
[ "$(sed -n 1p "$WORK/ping.out")" = "PING bravo through tavrin:" ] &&
  [ "$(sed -n '2,$p' "$WORK/ping.out" | grep -cxE "  reply from ${IP_B//./\\.}: time=[0-9]+\.[0-9]{2}ms")" = 4 ] &&
  [ "$(wc -l <"$WORK/ping.out")" = 5 ] || fail "ping output differs: $(cat "$WORK/ping.out")"
for target in 10.0.0.1 --json; do
  cli ping "$target" x >"$WORK/ping.out" || fail "ping $target failed"
  expect_output "$WORK/ping.out" "PING $target through tavrin:\n$(printf '  no reply from %s: unknown peer\\n' "$target"{,,,})"
done
cli ping 100.64.1.2 >"$WORK/ping.out" || fail "ping 100.64.1.2 failed"
expect_output "$WORK/ping.out" "PING 100.64.1.2 through tavrin:\n$(printf '  no reply from %s: timeout\\n' 100.64.1.2{,,,})"
expect_fail "$WORK/ping.err" "Usage: tavrin ping <hostname-or-ip>" ping

cli down >"$WORK/down.out" || fail "down failed"
expect_output "$WORK/down.out" '{"status":"disconnected"}\n\n'
expect_status "Disconnected ✗" 15
[ "$(cli status --json | jq -r '.ip')" = "$IP" ] || fail "the mesh address was forgotten while paused"
# Paused: no engine, no peers, the mesh route inactive.
expect_fail "$WORK/ip.err" "not connected to tavrin" ip
expect_fail "$WORK/wg.err" "invalid daemon WireGuard response: cannot decode object into a list" wg
cli peers >"$WORK/peers.txt" || fail "peers failed while paused"
expect_output "$WORK/peers.txt" 'No peers connected.\n'
cli peers --json >"$WORK/peers.json" || fail "peers --json failed while paused"
expect_output "$WORK/peers.json" '[]\n'
cli routes --json >"$WORK/routes.json" || fail "routes --json failed while paused"
expect_output "$WORK/routes.json" \
  "[{\"prefix\":\"100.64.0.0/10\",\"via\":\"$IFACE\",\"active\":false,\"kind\":\"mesh\",\"state\":\"inactive\"}]\n"
for c in peers routes; do
  cli "$c" --bogus 2>/dev/null && fail "$c accepted an unknown flag"
  [ $? = 2 ] || fail "an unknown flag of $c did not exit with status 2"
done
cli reconnect >"$WORK/up.out" || fail "reconnect failed"
expect_output "$WORK/up.out" '{"status":"connecting"}\n\n'
expect_status "Connected ✓" 30

# The file mode keeps other accounts out; loosened, the daemon's own check still refuses them.
cli as "$STRANGER" status >/dev/null 2>"$WORK/stranger.err" && fail "another account could use the socket"
grep -qx "cannot connect to tavrin daemon (is it running?): dial unix $SOCK: permission denied" "$WORK/stranger.err" ||
  fail "unexpected refusal text: $(cat "$WORK/stranger.err")"
chmod 0666 "$SOCK"
cli as "$STRANGER" down >/dev/null 2>"$WORK/stranger.err" && fail "another account could disconnect the daemon"
grep -qx "the tavrin daemon does not accept this account; run it as the user the daemon was installed for, or reinstall with --control-user" \
  "$WORK/stranger.err" || fail "unexpected refusal text: $(cat "$WORK/stranger.err")"
cli as "$STRANGER" metrics >/dev/null 2>&1 && fail "another account could read the metrics"
wait_for "$WORK/alpha.err" "\[local-api\] refused POST /down: account $STRANGER may not control the daemon" 5
expect_status "Connected ✓" 1

cli logout >"$WORK/logout.out" || fail "logout failed"
expect_output "$WORK/logout.out" '{"status":"deregistered"}\n\nLocal identity removed.\n'
for _ in $(seq 100); do kill -0 "$ALPHA_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$ALPHA_PID" 2>/dev/null && fail "the daemon still runs after logout"
wait "$ALPHA_PID" || fail "the daemon ended with status $? after logout"
[ -e "$SOCK" ] && fail "the socket outlived the daemon"
[ -e "$WORK/alpha/state.json" ] && fail "state.json outlived logout"
cli status >/dev/null 2>"$WORK/gone.err" && fail "status succeeded without a daemon"
grep -qx "cannot connect to tavrin daemon (is it running?): dial unix $SOCK: no such file or directory" "$WORK/gone.err" ||
  fail "unexpected text without a daemon: $(cat "$WORK/gone.err")"

# A daemon installed for another account gives it the socket, and only its uid is admitted.
NODE_WRAPPER=(env TAVRIN_CONTROL_UID=$STRANGER)
start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
wait_for "$WORK/alpha.err" "\[local-api\] listening on $SOCK\$" 60 2
[ "$(stat -c '%a %u' "$SOCK")" = "600 $STRANGER" ] || fail "socket is $(stat -c '%a %u' "$SOCK"), not 0600 $STRANGER"
cli as "$STRANGER" status --json >/dev/null || fail "the configured account was refused"
chmod 0666 "$SOCK"
cli as $((STRANGER + 1)) status >/dev/null 2>&1 && fail "an account other than the configured one was admitted"
wait_for "$WORK/alpha.err" "\[local-api\] refused GET /status: account $((STRANGER + 1)) may not control the daemon" 5
cli status --json >/dev/null || fail "root was refused"
echo "PASS: localapi"
