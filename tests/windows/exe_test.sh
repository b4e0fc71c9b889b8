#!/usr/bin/env bash
# tavrin.exe under Wine. Its `version`, `help` and `up --help` print what the Linux build of the
# same tree prints (both streams and the exit status), once the Windows defaults in
# windows_defaults.sed are put back to the Linux ones and CRLF line ends to LF. Then `up` against
# the Linux development control plane on loopback registers and stops at the TUN adapter with an
# error message and a plain failure status, not a crash.
# Usage: exe_test.sh <tavrin.exe> <Linux tavrin> <Linux tavrin-devcontrol> <emulator words...>
set -u
exe=$1 linux=$2 devcontrol=$3
shift 3
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
for f in "$exe" "$linux" "$devcontrol"; do
  [ -x "$f" ] || { echo "FAIL: $f is missing (build the test preset first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tavrin-wine.XXXXXX)
control_pid=
cleanup() {
  [ -n "$control_pid" ] && kill "$control_pid" 2>/dev/null && wait "$control_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# run_case NAME ARGS...: both builds with the same arguments, outputs compared.
run_case() {
  local name=$1
  shift
  local l=$work/$name.linux w=$work/$name.windows rc
  "$linux" "$@" >"$l.out" 2>"$l.err" </dev/null
  echo "exit $?" >"$l.rc"
  timeout 60 "${emulator[@]}" "$exe" "$@" >"$w.raw.out" 2>"$w.raw.err" </dev/null
  rc=$?
  echo "exit $rc" >"$w.rc"
  local s
  for s in out err; do
    tr -d '\r' <"$w.raw.$s" | sed -f "$here/windows_defaults.sed" >"$w.$s"
    diff -u "$l.$s" "$w.$s" >"$work/$name.$s.diff" || { fail "$name: standard $s differs"; cat "$work/$name.$s.diff" >&2; }
  done
  diff -u "$l.rc" "$w.rc" >/dev/null || fail "$name: $(cat "$l.rc") on Linux, $(cat "$w.rc") on Windows"
}

run_case version version
run_case help help
run_case up_help up --help

# `up`: the control plane on Linux, the node in Wine, both on loopback only.
authkey=tskey-wine-$$
"$devcontrol" --data "$work/control" --authkey "$authkey" --listen 127.0.0.1:0 --stun-listen 127.0.0.1:0 \
  --admin 127.0.0.1:0 >"$work/control.out" 2>"$work/control.err" &
control_pid=$!
for _ in $(seq 150); do
  grep -q '^admin http://' "$work/control.out" && break
  sleep 0.2
done
pin=$(grep -m1 '^sha256:' "$work/control.out")
server=$(grep -m1 '^grpc ' "$work/control.out" | cut -d' ' -f2)
if [ -z "$pin" ] || [ -z "$server" ]; then
  fail "devcontrol printed no pin or address"
  cat "$work/control.err" >&2
  exit 1
fi
mkdir -p "$work/node"
TAVRIN_STATE_DIR="$work/node" TAVRIN_SOCKET_PATH='\\.\pipe\tavrin-wine-test' WINEDEBUG=-all \
  timeout 90 "${emulator[@]}" "$exe" up --authkey "$authkey" --hostname winenode --server "$server" \
  --tls-pin "$pin" --accept-dns=false --update-url= >"$work/up.out" 2>"$work/up.err" </dev/null
rc=$?
tr -d '\r' <"$work/up.out" >"$work/up.txt"
tr -d '\r' <"$work/up.err" >>"$work/up.txt"
grep -qE '^Registered as winenode with IP 100\.[0-9.]+$' "$work/up.txt" || fail "up did not register"
# A crash shows as an exception status (0xC...) or Wine's own report of one.
if [ "$rc" -ne 1 ] || grep -qiE 'unhandled (exception|page fault)|backtrace' "$work/up.txt"; then
  fail "up ended with status $rc instead of failing cleanly"
fi
grep -qiE 'tun|adapter|wintun|interface' <(tail -n 3 "$work/up.txt") || fail "up's last words name no adapter fault"
if [ "$failed" -ne 0 ]; then
  echo "----- up output" >&2
  cat "$work/up.txt" >&2
  exit 1
fi
echo "PASS: version, help and up --help as on Linux; up registered, then: $(tail -n 1 "$work/up.txt")"
