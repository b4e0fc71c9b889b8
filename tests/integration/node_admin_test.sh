#!/usr/bin/env bash
# `tavrin node` against the development control plane's administration API over real TLS,
# verified by the control plane's pinned key, with two real nodes in network namespaces:
#   node_admin_test.sh   with TAVRIN and DEVCONTROL naming the binaries (run as root).
. "$(dirname "$0")/session_lib.sh"

KEY="adm-${SESSION_ID}-$RANDOM$RANDOM"

# tnode ARGS...: `tavrin node` from the control plane's namespace with the API address and the
# administrator key (unless NO_KEY is set) from the environment, NODE_ENV holding further
# variables; sets RC, OUT, ERR.
NODE_ENV=()
NO_KEY=
tnode() {
  local vars=(TAVRIN_API="$API")
  [ -n "$NO_KEY" ] || vars+=(TAVRIN_ADMIN_KEY="$KEY")
  RC=0
  ip netns exec "$A" env -u TAVRIN_ADMIN_KEY -u TAVRIN_TLS_PIN -u TAVRIN_MESH "${vars[@]}" \
    ${NODE_ENV[@]+"${NODE_ENV[@]}"} timeout 30 "$TAVRIN" node "$@" >"$WORK/node.out" 2>"$WORK/node.err" || RC=$?
  OUT=$(cat "$WORK/node.out")
  ERR=$(cat "$WORK/node.err")
}

# expect_fail STATUS TEXT ARGS...: `tavrin node ARGS` exits with STATUS, printing TEXT (a fixed
# string at the start of standard error) and nothing on standard output.
expect_fail() {
  local status=$1 text=$2
  shift 2
  tnode "$@"
  [ "$RC" = "$status" ] || fail "node $* exited $RC, not $status: $ERR"
  [[ "$ERR" == "$text"* ]] || fail "node $*: standard error is '$ERR', not '$text...'"
  [ -z "$OUT" ] || fail "node $* printed '$OUT'"
}

peers_of_alpha() { TAVRIN_SOCKET_PATH="$WORK/alpha.sock" "$TAVRIN" peers; }

# until_true SECONDS COMMAND...: until COMMAND succeeds.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

new_ns A a
new_ns B b
link_ns "$A" 10.99.0.1/24 "$B" 10.99.0.2/24
(umask 077; printf '%s\n' "$KEY" >"$WORK/admin.key")
start_devcontrol "$A" --listen 10.99.0.1:0 --admin-key-file "$WORK/admin.key" --api-listen 10.99.0.1:0
wait_for "$WORK/control.out" '^api https://10\.99\.0\.1:[0-9]+$' 10
API=$(sed -n 's/^api //p' "$WORK/control.out")
grep -qF "$KEY" "$WORK/control.err" && fail "the control plane logged the administrator key"

start_node "$B" bravo --server "$CONTROL" --tls-pin "$PIN" --advertise-routes 10.77.0.0/24,10.78.0.0/24
BRAVO_PID=$NODE_PID
start_node "$A" alpha --server "$CONTROL" --tls-pin "$PIN" --accept-routes
wait_for "$WORK/alpha.out" '^Peer: bravo ' 60
BRAVO_IP=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out")
[ -n "$BRAVO_IP" ] || fail "bravo did not register"

# Listing, verified by the pin (flag) and by the certificate as a private CA (same identity).
tnode ls --tls-pin "$PIN"
[ "$RC" = 0 ] || fail "node ls failed: $ERR"
echo "$OUT" | head -1 | grep -qE '^IP +HOSTNAME +APPROVED +ID +ROUTES$' || fail "no header: $OUT"
echo "$OUT" | grep -qE "^${BRAVO_IP//./\\.} +bravo +true +n[0-9a-f]{12} +\(none approved\) \+2 pending$" ||
  fail "bravo's row is wrong: $OUT"
echo "$OUT" | grep -qE '^100\.[0-9.]+ +alpha +true +n[0-9a-f]{12} +-$' || fail "alpha's row is wrong: $OUT"
BRAVO_ID=$(echo "$OUT" | awk '$2 == "bravo" {print $4}')
LISTING=$OUT
NODE_ENV=(TAVRIN_API="https://10.99.0.1:${API##*:}/")
tnode ls --tls-ca "$CONTROL_DATA/control-tls.crt"
[ "$RC" = 0 ] && [ "$OUT" = "$LISTING" ] || fail "listing through the private CA differs: $RC $ERR $OUT"
NODE_ENV=()

# Approving one route: by flag after the target and by verb word, the same request and result.
tnode routes bravo --tls-pin "$PIN" --approve 10.77.0.0/24
[ "$RC" = 0 ] || fail "approving by flag failed: $ERR"
BY_FLAG=$OUT
NODE_ENV=(TAVRIN_TLS_PIN="$PIN")
tnode routes approve "$BRAVO_IP" 10.77.0.0/24
[ "$RC" = 0 ] || fail "approving by verb failed: $ERR"
[ "$OUT" = "$BY_FLAG" ] || fail "the two forms printed '$BY_FLAG' and '$OUT'"
printf '%s\n' "$OUT" | grep -qxE '10\.77\.0\.0/24 +approved' || fail "10.77.0.0/24 is not approved: $OUT"
printf '%s\n' "$OUT" | grep -qxE '10\.78\.0\.0/24 +pending approval' || fail "10.78.0.0/24 is not pending: $OUT"
wait_for "$WORK/control.err" "approved routes \[10\.77\.0\.0/24\] for node $BRAVO_ID \(bravo\)" 5 2
# The other node's map carries it at once.
wait_for "$WORK/alpha.err" "\[routes\] 10\.77\.0\.0/24 via bravo \(${BRAVO_IP//./\\.}\)" 20
tnode ls
echo "$OUT" | grep -qE " bravo +true +$BRAVO_ID +10\.77\.0\.0/24 \+1 pending$" || fail "listing after approval: $OUT"
tnode routes --json bravo
[ "$OUT" = "{\"advertised_routes\":[\"10.77.0.0/24\",\"10.78.0.0/24\"],\"approved_routes\":[\"10.77.0.0/24\"],\"hostname\":\"bravo\",\"id\":\"$BRAVO_ID\",\"ip\":\"$BRAVO_IP\"}" ] ||
  fail "JSON routes: $OUT"

# Withdrawing it takes the route out of alpha's table.
tnode routes reject bravo 10.77.0.0/24
[ "$RC" = 0 ] || fail "withdrawing failed: $ERR"
printf '%s\n' "$OUT" | grep -qxE '10\.77\.0\.0/24 +pending approval' || fail "10.77.0.0/24 still approved: $OUT"
until_true 20 bash -c "! ip -n '$A' route show 10.77.0.0/24 | grep -q ." || fail "alpha kept the route to 10.77.0.0/24"
expect_fail 1 "Error: server returned 409: " routes approve bravo 10.9.0.0/24
NODE_ENV=()

# Failures, each with its text and status.
OTHER_PIN="sha256:$(printf '%064d' 0)"
expect_fail 1 "Error: GET $API/api/v1/nodes: tlsid: server key does not match the pin" ls --tls-pin "$OTHER_PIN"
expect_fail 1 "Error: tlsid: no way to verify the server's identity: pass --tls-pin" ls
NO_KEY=1
expect_fail 1 "Error: admin key is required (pass --admin-key or set TAVRIN_ADMIN_KEY)" ls --tls-pin "$PIN"
NO_KEY=
expect_fail 1 'Error: server returned 401: {"error":"administrator key required"}' ls --tls-pin "$PIN" --admin-key wrong
expect_fail 1 "Error: GET https://10.99.0.1:1/api/v1/nodes: Connection refused" ls --tls-pin "$PIN" --api https://10.99.0.1:1
expect_fail 1 'Error: invalid API URL "10.99.0.1:8080"' ls --tls-pin "$PIN" --api 10.99.0.1:8080
expect_fail 1 "Error: no node has IP 100.64.255.254" rm --tls-pin "$PIN" 100.64.255.254
expect_fail 1 'Error: server returned 404: {"error":"no mesh \"team a\""}' ls --tls-pin "$PIN" --mesh "team a"
grep -qF "$KEY" "$WORK/control.err" && fail "the control plane logged the administrator key"

# Removing bravo, taken out of service first so that it does not register again.
until_true 10 bash -c "TAVRIN_SOCKET_PATH='$WORK/alpha.sock' '$TAVRIN' peers | grep -q '^bravo '" ||
  fail "alpha does not list bravo: $(peers_of_alpha)"
stop_node "$BRAVO_PID"
tnode rm --tls-pin "$PIN" "$BRAVO_IP"
[ "$RC" = 0 ] && [ "$OUT" = "Removed node $BRAVO_ID" ] || fail "rm: $RC '$OUT' $ERR"
tnode ls --tls-pin "$PIN"
echo "$OUT" | grep -q ' bravo ' && fail "bravo is still listed: $OUT"
until_true 20 bash -c "! TAVRIN_SOCKET_PATH='$WORK/alpha.sock' '$TAVRIN' peers | grep -q '^bravo '" ||
  fail "alpha still lists bravo: $(peers_of_alpha)"
expect_fail 1 'Error: server returned 404: {"error":"no node \"'"$BRAVO_ID"'\""}' rm --tls-pin "$PIN" "$BRAVO_ID"
echo "PASS: node_admin"
