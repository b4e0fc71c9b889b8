#!/usr/bin/env bash
# tavrin.exe under Wine. Its `version`, `help` and `up --help` print what the Linux build of the
# same tree prints (both streams and the exit status), once the Windows defaults in
# windows_defaults.sed are put back to the Linux ones and CRLF line ends to LF. Then `up` against
# the Linux development control plane on loopback: without wintun.dll it stops at the TUN adapter
# with an error message and a plain failure status, not a crash; with the Wintun layer's stand-in
# DLL beside it, its adapter comes up and it registers ("Registered as ... with IP ...").
# Usage: exe_test.sh <tavrin.exe> <stand-in wintun.dll> <Linux tavrin> <Linux tavrin-devcontrol> <emulator words...>
set -u
exe=$1 standin=$2 linux=$3 devcontrol=$4
shift 4
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
for f in "$exe" "$standin" "$linux" "$devcontrol"; do
  [ -f "$f" ] || { echo "FAIL: $f is missing (build the test preset first)" >&2; exit 1; }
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
# up_node CASE: tavrin.exe, copied into a folder of the case's own (the one wintun.dll is loaded
# from), runs `up` for at most 40 s; its output goes to $work/CASE.txt and its status to $rc.
up_node() {
  local dir=$work/$1
  mkdir -p "$dir/state"
  cp "$exe" "$dir/tavrin.exe"
  TAVRIN_STATE_DIR="$dir/state" TAVRIN_SOCKET_PATH="\\\\.\\pipe\\tavrin-wine-$1-$$" \
    timeout 40 "${emulator[@]}" "$dir/tavrin.exe" up --authkey "$authkey" --hostname "$1" --server "$server" \
    --tls-pin "$pin" --accept-dns=false --update-url= >"$dir.out" 2>"$dir.err" </dev/null
  rc=$?
  tr -d '\r' <"$dir.out" >"$work/$1.txt"
  tr -d '\r' <"$dir.err" >>"$work/$1.txt"
}
# A crash shows as an exception status (0xC...) or Wine's own report of one.
crashed() { grep -qiE 'unhandled (exception|page fault)|backtrace' "$work/$1.txt"; }

up_node bare
if [ "$rc" -ne 1 ] || crashed bare; then fail "up without wintun.dll ended with status $rc instead of failing cleanly"; fi
grep -qiE 'wintun|tun device' <(tail -n 2 "$work/bare.txt") || fail "up without wintun.dll names no adapter fault"

mkdir -p "$work/standin"
cp "$standin" "$work/standin/wintun.dll"
up_node standin
grep -qE '^Registered as standin with IP 100\.[0-9.]+$' "$work/standin.txt" || fail "up did not register"
crashed standin && fail "up crashed after registering"

if [ "$failed" -ne 0 ]; then
  for c in bare standin; do
    echo "----- up, $c" >&2
    cat "$work/$c.txt" >&2
  done
  exit 1
fi
echo "PASS: version, help and up --help as on Linux; up without Wintun: $(tail -n 1 "$work/bare.txt"); with the stand-in: $(grep -m1 '^Registered as' "$work/standin.txt")"
