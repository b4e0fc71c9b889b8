#!/usr/bin/env bash
# Every program we ship against clients that misbehave at the socket level: UAPI clients that
# hang up before their reply, and a burst of idle clients at each listener while its process
# has only a few descriptors to spare. Each listener must run out (its log says so, once per
# episode), each process must live on, and each must answer a normal request once the burst
# is over.
#   descriptors_test.sh   with TAVRIN, TAVRIN_WG and DEVCONTROL naming the binaries (run as root).
. "$(dirname "$0")/session_lib.sh"
: "${TAVRIN_WG:?TAVRIN_WG must name the tavrin-wg binary}"
NS_PREFIX=tvf

# sigpipe_ignored PID: whether the process ignores SIGPIPE (signal 13, bit 12 of SigIgn).
sigpipe_ignored() {
  local mask
  mask=$(awk '/^SigIgn:/ { print $2 }' "/proc/$1/status")
  (( (16#$mask >> 12) & 1 ))
}

# squeeze PID ROOM: the process may open ROOM more descriptors. The limit bounds descriptor
# numbers, and a process may hold some far above the rest, so it counts the free numbers below it.
squeeze() {
  local limit
  limit=$(ls "/proc/$1/fd" | sort -n | awk -v room="$2" '
    BEGIN { prev = -1 }
    { if (free + $1 - prev - 1 >= room) exit; free += $1 - prev - 1; prev = $1 }
    END { print prev + 1 + room - free }')
  prlimit --pid "$1" --nofile="$limit":
}

# burst NS HOLD TARGET...: opens 60 idle connections to each TARGET (a socket path or
# host:port) from inside NS, in turn, holds them all HOLD seconds, closes them.
burst() {
  local ns=$1 hold=$2
  shift 2
  ip netns exec "$ns" python3 - "$hold" "$@" <<'PY'
import socket, sys, time
held = []
for target in sys.argv[2:]:
    for _ in range(60):
        if target.startswith("/"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            addr = target
        else:
            host, port = target.rsplit(":", 1)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            addr = (host, int(port))
        s.settimeout(2)
        try:
            s.connect(addr)
        except OSError:
            s.close()
            continue
        held.append(s)
time.sleep(float(sys.argv[1]))
PY
}

# one_episode LOG PREFIX WHAT: the listener whose log lines start with PREFIX ran out of
# descriptors (as WHAT says) and logged that episode's start and at most its end.
one_episode() {
  local lines
  grep -F -- "$2" "$1" | grep -qiE -- "$3" || fail "$2 never ran out of descriptors"
  lines=$(grep -F -- "$2" "$1" | grep -c 'accepting again')
  [ "$lines" -le 2 ] || fail "$lines lines from $2 for one episode"
}

# answers SECONDS COMMAND...: COMMAND succeeds within SECONDS, tried every half second.
answers() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

new_ns NS f
start_devcontrol "$NS" --relay-listen 127.0.0.1:0
RELAY=$(grep -m1 '^relay ' "$WORK/control.out" | cut -d' ' -f2)
ADMIN_HOSTPORT=${ADMIN#http://}
start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
ALPHA_PID=$NODE_PID
IFACE="tv${SESSION_ID}a"

# tavrin-wg beside it, and the desktop panel on the daemon.
WG_IFACE="tv${SESSION_ID}w"
ip netns exec "$NS" "$TAVRIN_WG" -f "$WG_IFACE" >"$WORK/wg.out" 2>"$WORK/wg.err" &
WG_PID=$!
PIDS+=("$WG_PID")
ip netns exec "$NS" env TAVRIN_SOCKET_PATH="$WORK/alpha.sock" "$TAVRIN" desktop --listen 127.0.0.1:0 --no-open \
  >"$WORK/panel.out" 2>"$WORK/panel.err" &
PANEL_PID=$!
PIDS+=("$PANEL_PID")

wait_for "$WORK/alpha.out" '^Registered as alpha with IP ' 60
SOCK="$WORK/alpha.sock"
wait_for "$WORK/alpha.err" "\[local-api\] listening on $SOCK\$" 5
wait_for "$WORK/panel.out" '^tavrin desktop panel: http://' 10
PANEL=$(sed -n 's/^tavrin desktop panel: //p' "$WORK/panel.out")
answers 5 test -S "/var/run/wireguard/$WG_IFACE.sock" || fail "tavrin-wg never opened its UAPI socket"

for pid in "$ALPHA_PID" "$WG_PID" "$PANEL_PID" "$CONTROL_PID"; do
  sigpipe_ignored "$pid" || fail "$(tr '\0' ' ' <"/proc/$pid/cmdline") does not ignore SIGPIPE"
done

# UAPI clients that ask and hang up without reading the reply.
python3 - "/var/run/wireguard/$IFACE.sock" <<'PY' || fail "cannot reach the UAPI socket"
import socket, sys, time
for _ in range(3):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.sendall(b"get=1\n\n")
    s.close()
    time.sleep(0.2)
PY
kill -0 "$ALPHA_PID" 2>/dev/null || fail "the daemon died after a UAPI client hung up"
ip netns exec "$NS" wg show "$IFACE" >/dev/null || fail "wg show failed after UAPI clients hung up"

# Every process nearly out of descriptors, then one burst at every listener. The relay last,
# so its clients arrive when the control plane's table is already full.
for pid in "$ALPHA_PID" "$WG_PID" "$PANEL_PID" "$CONTROL_PID"; do squeeze "$pid" 16; done
burst "$NS" 3 "$SOCK" "/var/run/wireguard/$IFACE.sock" "/var/run/wireguard/$WG_IFACE.sock" "${PANEL#http://}" \
  "$ADMIN_HOSTPORT" "$CONTROL" "$RELAY"

kill -0 "$ALPHA_PID" 2>/dev/null || fail "the daemon died while out of descriptors"
grep -q 'terminate called' "$WORK/alpha.err" && fail "the daemon threw"
answers 20 ip netns exec "$NS" env TAVRIN_SOCKET_PATH="$SOCK" "$TAVRIN" status ||
  fail "the local API never answered again after the burst"
answers 10 ip netns exec "$NS" wg show "$IFACE" || fail "the daemon's UAPI never answered again after the burst"
one_episode "$WORK/alpha.err" '[local-api]' 'too many open files'
one_episode "$WORK/alpha.err" '[uapi]' 'too many open files'

kill -0 "$WG_PID" 2>/dev/null || fail "tavrin-wg died while out of descriptors"
answers 10 ip netns exec "$NS" wg show "$WG_IFACE" || fail "tavrin-wg never answered again after the burst"
one_episode "$WORK/wg.err" '[uapi]' 'too many open files'

kill -0 "$PANEL_PID" 2>/dev/null || fail "the desktop panel died while out of descriptors"
answers 10 ip netns exec "$NS" curl -fsS -m 5 -o /dev/null "$PANEL/" || fail "the panel never answered again after the burst"
one_episode "$WORK/panel.err" '[desktop]' 'too many open files'

kill -0 "$CONTROL_PID" 2>/dev/null || fail "the control plane died while out of descriptors"
answers 20 ip netns exec "$NS" curl -fsS -m 5 -H "Authorization: Bearer $(cat "$CONTROL_DATA/admin.token")" "$ADMIN/nodes" ||
  fail "the admin interface never answered again after the burst"
one_episode "$WORK/control.err" '[devcontrol] admin interface:' 'too many open files'
one_episode "$WORK/control.err" '[devcontrol] relay:' 'too many open files'
# gRPC's own listener gives up on a failed accept; the control plane must have replaced it.
grep -q 'Failed accept4' "$WORK/control.err" || fail "the burst never ran gRPC's listener out of descriptors"
# A new node registers over gRPC and is admitted by the relay.
start_node "$NS" beta --server "$CONTROL" --tls-pin "$PIN" --relay "$RELAY" --port 41642
wait_for "$WORK/beta.out" '^Registered as beta with IP ' 30
wait_for "$WORK/control.err" '\[devcontrol\] relay: [^ ]+ \([^)]*\) connected$' 30
one_episode "$WORK/control.err" '[devcontrol] grpc:' 'gave up'
echo ok
