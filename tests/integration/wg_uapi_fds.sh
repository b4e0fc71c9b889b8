#!/bin/bash
# tavrin-wg's UAPI socket survives clients that hang up before their reply, and keeps no
# descriptor once an exchange is over: 200 `wg show` runs
# leave the device with the descriptors it had. Running out of descriptors only delays
# answers: once some are free again, `wg` is served.
# Usage: wg_uapi_fds.sh <tavrin-wg>
TAVRIN_WG=$1
source "$(dirname "$0")/wg_netns.sh"

ip netns add "$NS_A"
start_device "$NS_A" "$IF_A" tavrin
pid=${PIDS[0]}
sock="/var/run/wireguard/$IF_A.sock"
fds() { ls "/proc/$pid/fd" | wc -l; }
# A connection's descriptor closes just after `wg` has read its answer: wait for it a little.
settles_to() {
  for _ in $(seq 50); do
    [ "$(fds)" -le "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

in_a wg show "$IF_A" >/dev/null
# SIGPIPE (signal 13, bit 12 of SigIgn) is ignored, and clients that ask and hang up before
# the reply end only their own exchange.
(( (16#$(awk '/^SigIgn:/ { print $2 }' "/proc/$pid/status") >> 12) & 1 )) || { echo "tavrin-wg does not ignore SIGPIPE"; exit 1; }
python3 - "$sock" <<'PY'
import socket, sys
for _ in range(3):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.sendall(b"get=1\n\n")
    s.close()
PY
in_a wg show "$IF_A" >/dev/null || { echo "the device stopped answering after clients hung up"; cat "$WORK"/*.log; exit 1; }
before=$(fds)
for _ in $(seq 200); do in_a wg show "$IF_A" >/dev/null; done
settles_to "$before" || { echo "open descriptors: $before before 200 wg show, $(fds) after"; exit 1; }

# Room for two connections only; eight clients connect and hang up after a second.
prlimit --pid "$pid" --nofile=$((before + 2)):
python3 - "$sock" <<'PY'
import socket, sys, time
held = []
for _ in range(8):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(sys.argv[1])
    held.append(s)
time.sleep(1)
PY
in_a timeout 5 wg show "$IF_A" >/dev/null || { echo "the device stopped answering after running out of descriptors"; cat "$WORK"/*.log; exit 1; }
settles_to "$before" || { echo "open descriptors: $before before, $(fds) after the clients left"; exit 1; }
echo "ok"
