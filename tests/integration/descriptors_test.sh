#!/usr/bin/env bash
# `tavrin up` and tavrin-devcontrol against clients that misbehave at the socket level: UAPI
# clients that hang up before their reply, and bursts of idle clients while the process has
# only a few descriptors to spare. Each program must live on, keep its log short, and answer
# a normal request once the burst is over.
#   descriptors_test.sh   with TAVRIN and DEVCONTROL naming the binaries (run as root).
. "$(dirname "$0")/session_lib.sh"
NS_PREFIX=tvf

# sigpipe_ignored PID: whether the process ignores SIGPIPE (signal 13, bit 12 of SigIgn).
sigpipe_ignored() {
  local mask
  mask=$(awk '/^SigIgn:/ { print $2 }' "/proc/$1/status")
  (( (16#$mask >> 12) & 1 ))
}

# squeeze PID ROOM: the process may open ROOM descriptors beyond the highest it holds now.
squeeze() {
  local high
  high=$(ls "/proc/$1/fd" | sort -n | tail -1)
  prlimit --pid "$1" --nofile=$((high + 1 + $2)):
}

# burst NS HOLD TARGET...: opens 60 idle connections to each TARGET (a socket path or
# host:port) from inside NS, holds them HOLD seconds, closes them.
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

new_ns NS f
start_devcontrol "$NS" --relay-listen 127.0.0.1:0
RELAY=$(grep -m1 '^relay ' "$WORK/control.out" | cut -d' ' -f2)
start_node "$NS" alpha --server "$CONTROL" --tls-pin "$PIN"
ALPHA_PID=$NODE_PID
wait_for "$WORK/alpha.out" '^Registered as alpha with IP ' 60
SOCK="$WORK/alpha.sock"
wait_for "$WORK/alpha.err" "\[local-api\] listening on $SOCK\$" 5
IFACE="tv${SESSION_ID}a"

sigpipe_ignored "$ALPHA_PID" || fail "tavrin up does not ignore SIGPIPE"
sigpipe_ignored "$CONTROL_PID" || fail "tavrin-devcontrol does not ignore SIGPIPE"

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

# The local API while the daemon is out of descriptors.
squeeze "$ALPHA_PID" 16
burst "$NS" 3 "$SOCK"
kill -0 "$ALPHA_PID" 2>/dev/null || fail "the daemon died while out of descriptors"
timeout 20 bash -c "until ip netns exec '$NS' env TAVRIN_SOCKET_PATH='$SOCK' '$TAVRIN' status >/dev/null 2>&1; do sleep 0.5; done" ||
  fail "the local API never answered again after the burst"
grep -q 'terminate called' "$WORK/alpha.err" && fail "the daemon threw"
accepts=$(grep -c '\[local-api\] accept' "$WORK/alpha.err")
[ "$accepts" -le 4 ] || fail "$accepts accept lines in the daemon's log for one episode"

# The control plane's listeners while it is out of descriptors.
ADMIN_HOSTPORT=${ADMIN#http://}
squeeze "$CONTROL_PID" 16
# The relay last, so its clients arrive when the table is already full.
burst "$NS" 3 "$ADMIN_HOSTPORT" "$CONTROL" "$RELAY"
kill -0 "$CONTROL_PID" 2>/dev/null || fail "the control plane died while out of descriptors"
accepts=$(grep -c 'accept' "$WORK/control.err")
[ "$accepts" -le 20 ] || fail "$accepts accept lines in the control plane's log for one episode"
timeout 20 bash -c "until ip netns exec '$NS' curl -fsS -m 5 -H 'Authorization: Bearer $(cat "$CONTROL_DATA/admin.token")' \
    '$ADMIN/nodes' >/dev/null 2>&1; do sleep 0.5; done" || fail "the admin interface never answered again after the burst"
# gRPC's own listener gives up on a failed accept; the control plane must have replaced it.
grep -q 'Failed accept4' "$WORK/control.err" || fail "the burst never ran gRPC's listener out of descriptors"
# A new node registers over gRPC and is admitted by the relay.
start_node "$NS" beta --server "$CONTROL" --tls-pin "$PIN" --relay "$RELAY"
wait_for "$WORK/beta.out" '^Registered as beta with IP ' 30
wait_for "$WORK/control.err" '\[devcontrol\] relay: [^ ]+ \([^)]*\) connected$' 30
echo ok
