#!/bin/bash
# Usage, version, unknown commands and the refusals of `up`, checked on the real binary.
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TAVRIN_STATE_DIR=$work/state TAVRIN_SOCKET_PATH=$work/api.sock
unset TAVRIN_AUTH_KEY
failures=0

# run <name> <want-status> <args...>: captures stdout/stderr in $out/$err.
run() {
  local name=$1 want=$2
  shift 2
  "$bin" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  if [[ $got != "$want" ]]; then
    echo "FAIL $name: exit $got, want $want; stdout: $out; stderr: $err"
    failures=$((failures + 1))
  fi
}

expect() {  # expect <name> <actual> <expected>
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s:\n--- got\n%s\n--- want\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

usage='tavrin — Mesh VPN Client

Usage:
  tavrin <command> [flags]

Commands:
  up        Connect to the mesh network
  connect   Reconnect an installed daemon session
  down      Disconnect from the mesh network
  status    Show connection status
  ip        Print this node'"'"'s mesh IP
  peers     List connected peers
  ping      Ping a peer through the mesh
  routes    Show mesh, accepted and advertised routes as installed
  wg        Show raw WireGuard peer state (handshakes, traffic)
  metrics   Print the daemon'"'"'s metrics in the Prometheus text format
  node      Manage nodes (admin): tavrin node ls | rm <ip|id> | routes <ip|host|id> [--approve|--reject cidr,...]
  desktop   Open the local desktop control panel
  install   Install tavrin as the privileged system daemon
  uninstall Remove the privileged system daemon
  logout    Deregister node and clean up
  version   Show version info

Run '"'"'tavrin up --help'"'"' for connection options.'

run "no command" 1
expect "no command: usage" "$out" "$usage"
expect "no command: stderr" "$err" ""
"$bin" | cmp -s - <(printf '%s\n' "$usage") || { echo "FAIL usage bytes"; failures=$((failures + 1)); }

for h in help -h --help; do
  run "$h" 0 "$h"
  expect "$h: usage" "$out" "$usage"
done

run version 0 version
expect version "$out" "tavrin 0.2.0"

run unknown 1 Up
expect "unknown: stderr" "$err" "Unknown command: Up"
expect "unknown: usage" "$out" "$usage"

run "desktop on every address" 1 desktop --listen 0.0.0.0:38524 --no-open
expect "desktop: stderr" "$err" "Error: cannot start desktop panel on 0.0.0.0:38524: desktop panel must listen on a loopback address"
expect "desktop: stdout" "$out" ""
run "desktop bad flag" 2 desktop --bogus
[[ $err == "flag provided but not defined: -bogus"$'\n'"Usage of desktop:"* ]] || { echo "FAIL desktop bogus: $err"; failures=$((failures + 1)); }

run "reconnect without daemon" 1 reconnect
expect "reconnect without daemon" "$err" "cannot connect to tavrin daemon: dial unix $work/api.sock: no such file or directory"
expect "reconnect: stdout" "$out" ""
run "status without daemon" 1 status
expect "status without daemon" "$err" "cannot connect to tavrin daemon (is it running?): dial unix $work/api.sock: no such file or directory"
run "status bad flag" 2 status --bogus

run "up without key" 1 up
expect "up without key" "$err" "Error: --authkey or TAVRIN_AUTH_KEY is required"
TAVRIN_AUTH_KEY=$' \t ' run "up with blank env key" 1 up
expect "up with blank env key" "$err" "Error: --authkey or TAVRIN_AUTH_KEY is required"

run "mtu" 1 up --authkey k --hostname box --mtu 8920
expect "mtu: connecting line" "$out" "Connecting to localhost:50051 as box..."
expect "mtu: refusal" "$err" "Error: mtu must be between 1280 and 1984"

for port in 4294977937 -1 65536; do
  run "port $port" 1 up --authkey k --hostname box --port "$port"
  expect "port $port: refusal" "$err" "Error: port must be between 0 and 65535"
done

run "bogus" 2 up --bogus
[[ $err == "flag provided but not defined: -bogus"$'\n'"Usage of up:"* ]] || { echo "FAIL bogus: $err"; failures=$((failures + 1)); }
expect "bogus: stdout" "$out" ""

TAVRIN_AUTH_KEY=sekrit run "help of up" 2 up --help
[[ $err == "Usage of up:"* && $err == *"-tls-pin"* && $err != *sekrit* ]] || { echo "FAIL up --help: $err"; failures=$((failures + 1)); }

run "empty server" 1 up --authkey k --hostname box --server ''
expect "empty server: connecting line" "$out" "Connecting to  as box..."
expect "empty server" "$err" "Error: server address is required"

run "bad route" 1 up --authkey k --server ctl:1 --advertise-routes '100.64.0.0/24, ,'
[[ $err == "Error: --advertise-routes: "* ]] || { echo "FAIL bad route: $err"; failures=$((failures + 1)); }

run "bad update url" 1 up --authkey k --update-url http://releases.example/api/v1/version
expect "bad update url" "$err" "Error: update URL must be an absolute HTTPS URL without user info"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
