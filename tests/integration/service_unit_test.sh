#!/usr/bin/env bash
# `install` into a scratch root, then the unit's ExecStart= run by hand with its Environment=
# lines and the stored key, as systemd would: the daemon reports READY=1 on the notify socket,
# connects to the development control plane, answers `tavrin status` for the control account
# the unit names (and no other), and reports STOPPING=1 and ends cleanly on SIGTERM.
set -u
: "${INSTALL_HELPER:?INSTALL_HELPER must name service_scratch_install}"
# shellcheck source=session_lib.sh
source "$(dirname "$0")/session_lib.sh"

# The control socket must be reachable for the unprivileged control account.
SOCK_DIR=$(mktemp -d /tmp/tavrin-svc-sock.XXXXXX)
chmod 0755 "$SOCK_DIR"
trap 'rm -rf "$SOCK_DIR"; session_cleanup' EXIT

new_ns NS v
start_devcontrol "$NS"

ROOT=$WORK/root
cat >"$WORK/systemctl" <<SH
#!/bin/sh
echo "\$*" >>"$WORK/systemctl.log"
[ "\$1" = show ] && echo ActiveState=active
exit 0
SH
chmod 0755 "$WORK/systemctl"

"$INSTALL_HELPER" "$ROOT" "$WORK/systemctl" --server "$CONTROL" --authkey "$AUTHKEY" --tls-pin "$PIN" \
  --hostname svc --interface "tv${SESSION_ID}v" --accept-dns=false --update-url= \
  --state-dir "$WORK/state" --socket "$SOCK_DIR/tavrin.sock" --control-user nobody --binary "$TAVRIN" \
  >"$WORK/install.out" 2>"$WORK/install.err" || fail "install failed"
grep -q "^Control socket usable by: uid $(id -u nobody) (and root)$" "$WORK/install.out" || fail "no control-account line"
UNIT=$ROOT/etc/systemd/system/tavrin.service
grep -q "$AUTHKEY" "$UNIT" && fail "the auth key is in the unit"

# The unit's words, unquoted as systemd does for these plain values (no $, %, or escapes but \" \\).
exec_line=$(sed -n 's/^ExecStart=//p' "$UNIT")
env_lines=$(sed -n 's/^Environment=//p' "$UNIT")
case "$exec_line$env_lines" in *'$'* | *'%'* | *'`'*) fail "unexpected characters in the unit" ;; esac
eval "words=($exec_line)"
eval "envs=($env_lines)"
[ "${words[0]}" = "$(realpath "$TAVRIN")" ] && [ "${words[1]}" = up ] || fail "ExecStart is ${words[*]}"
key=$(sed -n 's/^TAVRIN_AUTH_KEY=//p' "$ROOT/etc/tavrin/client.env")
[ "$key" = "$AUTHKEY" ] || fail "key file holds '$key'"

# The notify socket, listening before the daemon starts.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(90)
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        out.write(s.recv(4096).decode() + "\n")
' "$WORK/notify.sock" "$WORK/notify.log" 2>>"$WORK/notify.err" &
PIDS+=($!)
for _ in $(seq 50); do [ -S "$WORK/notify.sock" ] && break; sleep 0.1; done
[ -S "$WORK/notify.sock" ] || fail "notify listener did not start"

ip netns exec "$NS" env -i PATH="$PATH" "${envs[@]}" NOTIFY_SOCKET="$WORK/notify.sock" TAVRIN_AUTH_KEY="$key" \
  "${words[@]}" >"$WORK/svc.out" 2>"$WORK/svc.err" &
DAEMON=$!
PIDS+=("$DAEMON")
wait_for "$WORK/notify.log" '^READY=1$' 30

as_user() {
  ip netns exec "$NS" setpriv --reuid "$1" --regid "$1" --clear-groups \
    env TAVRIN_SOCKET_PATH="$SOCK_DIR/tavrin.sock" "$TAVRIN" status
}
deadline=$((SECONDS + 30))
until got=$(as_user "$(id -u nobody)" 2>&1) && grep -q '^Status: *Connected' <<<"$got"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "status as nobody never showed Connected; last: $got"
  sleep 0.3
done
as_user 12345 >"$WORK/other.out" 2>&1 && fail "an account the unit does not name drove the daemon"

kill -TERM "$DAEMON"
rc=0
wait "$DAEMON" || rc=$?
[ "$rc" = 0 ] || fail "daemon ended with status $rc after SIGTERM"
wait_for "$WORK/notify.log" '^STOPPING=1$' 5
echo PASS
