#!/usr/bin/env bash
# The desktop panel end to end: a node with one peer on the development control plane,
# `tavrin desktop` on the namespace's loopback, and headless Chromium driven by panel_check.mjs
# (what the page shows against the daemon, the disconnect button, a page left open from an earlier
# run of the panel, the page's policy, a page of another origin, the daemon stopping). Requests
# with a foreign Host header are sent with curl.
#   panel_test.sh   with TAVRIN, DEVCONTROL, NODE, CHROMIUM and OUT_DIR set (run as root).
. "$(dirname "$0")/../integration/session_lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
: "${OUT_DIR:?OUT_DIR must name the folder for the screenshots}"
for tool in NODE CHROMIUM; do
  [ -x "${!tool:-}" ] || fail "$tool (${!tool:-unset}) is not a program: scripts/setup installs it"
done

# The browser runs in a process group of its own, which this ends even if the driver is killed;
# so is the panel the driver started again.
browser_cleanup() {
  local pid
  pid=$(cat "$WORK/chromium.pid" 2>/dev/null) && kill -KILL -- "-$pid" 2>/dev/null
  pid=$(cat "$WORK/desktop2.pid" 2>/dev/null) && kill -TERM "$pid" 2>/dev/null
  session_cleanup
}
trap browser_cleanup EXIT

NS_PREFIX=tvbr
SOCK="$WORK/alpha.sock"
new_ns NS l
new_ns NS_B m
link_ns "$NS" 10.98.0.1/24 "$NS_B" 10.98.0.2/24
start_devcontrol "$NS" --listen 10.98.0.1:0
start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
ALPHA_PID=$NODE_PID
wait_for "$WORK/alpha.out" '^Registered as alpha with IP 100\.[0-9.]+$' 60
start_node "$NS_B" bravo --server "$CONTROL" --tls-pin "$PIN"
wait_for "$WORK/bravo.out" '^Registered as bravo with IP 100\.[0-9.]+$' 60
IP_B=$(sed -n 's/^Registered as bravo with IP //p' "$WORK/bravo.out" | head -1)
wait_for "$WORK/alpha.out" "^Peer: bravo \($IP_B\)" 30
ping_until "$NS" "$IP_B" 20 || fail "no ping reply from bravo"
# The page is compared once the direct path to bravo is confirmed and no longer changes.
for _ in $(seq 50); do
  node_cli "$NS" alpha peers --json | jq -e '.[0].path | startswith("direct ")' >/dev/null && break
  sleep 0.2
done

ip netns exec "$NS" env TAVRIN_SOCKET_PATH="$SOCK" TAVRIN_STATE_DIR="$WORK/alpha" \
  "$TAVRIN" desktop --listen 127.0.0.1:0 --no-open >"$WORK/desktop.out" 2>"$WORK/desktop.err" &
DESKTOP_PID=$!
PIDS+=("$DESKTOP_PID")
wait_for "$WORK/desktop.out" '^tavrin desktop panel: http://127\.0\.0\.1:[0-9]+$' 10
PANEL=$(sed -n 's/^tavrin desktop panel: //p' "$WORK/desktop.out")
PORT=${PANEL##*:}

# A page that a foreign name resolves to this address (DNS rebinding) gets nothing, not even
# the page with its token; only the panel's own authority is served.
host_cases=(
  "403 evil.example:$PORT"
  "403 localhost:$PORT"
  "403 127.0.0.2:$PORT"
  "403 127.0.0.1:$((PORT % 65535 + 1))"
  "403 127.0.0.1"
  "200 127.0.0.1:$PORT"
)
for case in "${host_cases[@]}"; do
  read -r want host <<<"$case"
  for path in / /api/status; do
    got=$(ip netns exec "$NS" curl -sS -m 5 -D "$WORK/host.headers" -o "$WORK/host.body" -w '%{http_code}' \
      -H "Host: $host" "$PANEL$path") || fail "curl to $path with Host $host failed"
    [ "$got" = "$want" ] || fail "Host $host on $path: status $got, not $want"
    [ "$want" = 403 ] || continue
    printf 'forbidden\n' | cmp -s - "$WORK/host.body" || fail "Host $host on $path: body $(head -c 200 "$WORK/host.body")"
    grep -qix 'x-content-type-options: nosniff.' "$WORK/host.headers" &&
      grep -qix 'cache-control: no-store.' "$WORK/host.headers" || fail "Host $host on $path: headers $(cat "$WORK/host.headers")"
  done
done

mkdir -p "$OUT_DIR"
rm -f "$OUT_DIR"/desktop-panel*.png
ip netns exec "$NS" env PANEL_URL="$PANEL" CHROMIUM="$CHROMIUM" PROFILE_DIR="$WORK/chromium" \
  BROWSER_PID_FILE="$WORK/chromium.pid" XDG_CACHE_HOME="$WORK/cache" XDG_CONFIG_HOME="$WORK/config" \
  OUT_DIR="$OUT_DIR" TAVRIN="$TAVRIN" DAEMON_PID="$ALPHA_PID" DESKTOP_PID="$DESKTOP_PID" \
  DESKTOP2_PID_FILE="$WORK/desktop2.pid" DESKTOP2_LOG="$WORK/desktop2.out" \
  TAVRIN_SOCKET_PATH="$SOCK" TAVRIN_STATE_DIR="$WORK/alpha" \
  timeout 180 "$NODE" "$HERE/panel_check.mjs" >"$WORK/driver.out" 2>"$WORK/driver.err" ||
  fail "the browser checks failed: $(tail -n 40 "$WORK/driver.out")"
[ -s "$OUT_DIR/desktop-panel.png" ] || fail "no screenshot in $OUT_DIR"
# The daemon ended cleanly on the driver's interrupt; the panel outlives it.
wait "$ALPHA_PID" || fail "the daemon ended with status $? after an interrupt"
ip netns exec "$NS" curl -fsS -m 5 -o /dev/null "$PANEL/api/info" || fail "the panel no longer serves"
echo "PASS: desktop panel in Chromium (screenshot: $OUT_DIR/desktop-panel.png)"
