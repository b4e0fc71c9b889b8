#!/usr/bin/env bash
# The control plane at scale: starts the control server (release build) on loopback, runs
# control_scale against it for each node count and prints the registration rate, the server's
# resident memory and CPU per phase, and the endpoint-change fan-out p50/p99.
#   bench/server_scale.sh [--build DIR] [--server-bin PATH] [--db URL] [--servers 1|2]
#                         [--nodes "1000 10000"] [--changes K] [--channels C]
# --db is passed to the server as --db. With --servers 2 (needs --db naming storage both can
# share) the nodes register and change on the first server and hold their streams on the
# second, so the fan-out is timed across servers.
set -euo pipefail
HERE=$(dirname "$(realpath "$0")")
BUILD=$HERE/../build
SERVER_BIN="" DB="" SERVERS=1 NODES="1000 10000" CHANGES=20 CHANNELS=8
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=$2 ;;
    --server-bin) SERVER_BIN=$2 ;;
    --db) DB=$2 ;;
    --servers) SERVERS=$2 ;;
    --nodes) NODES=$2 ;;
    --changes) CHANGES=$2 ;;
    --channels) CHANNELS=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
BUILD=$(realpath "$BUILD")
SERVER_BIN=${SERVER_BIN:-$BUILD/tavrin-devcontrol}
LOAD=$BUILD/control_scale
[ -x "$LOAD" ] || { echo "no $LOAD (cmake --preset release; build target control_scale)" >&2; exit 1; }
[ -x "$SERVER_BIN" ] || { echo "no server at $SERVER_BIN" >&2; exit 1; }
case $SERVERS in
  1) ;;
  2) [ -n "$DB" ] || { echo "--servers 2 needs --db with storage both servers share" >&2; exit 2; } ;;
  *) echo "--servers is 1 or 2" >&2; exit 2 ;;
esac

WORK=$(mktemp -d /tmp/server-scale.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
AUTHKEY=tvk-scale-$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
ulimit -n "$(ulimit -Hn)"

# start_server <index>: sets PID_<i>, PIN_<i>, ADDR_<i>. Every listener on a free loopback port.
start_server() {
  local i=$1 out=$WORK/server$1.out
  local args=(--listen 127.0.0.1:0 --data "$WORK/data$i" --authkey "$AUTHKEY" --admin ""
              --stun-listen 127.0.0.1:0)
  [ -n "$DB" ] && args+=(--db "$DB")
  "$SERVER_BIN" "${args[@]}" >"$out" 2>"$WORK/server$i.err" &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 300); do
    grep -q '^grpc ' "$out" && break
    kill -0 "$pid" 2>/dev/null || { echo "server $i exited: $(tail -3 "$WORK/server$i.err")" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^grpc ' "$out" || { echo "server $i printed no address" >&2; exit 1; }
  printf -v "PID_$i" %s "$pid"
  printf -v "PIN_$i" %s "$(grep -m1 '^sha256:' "$out")"
  printf -v "ADDR_$i" %s "$(grep -m1 '^grpc ' "$out" | cut -d' ' -f2)"
}

for n in $NODES; do
  echo "== $n nodes, $SERVERS server(s), $(basename "$SERVER_BIN")${DB:+ on $DB}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -rf "$WORK"/data* "$WORK"/server*
  PIDS=()
  start_server 1
  cmd=("$LOAD" --server "$ADDR_1" --pin "$PIN_1" --authkey "$AUTHKEY" --nodes "$n" --changes "$CHANGES"
       --channels "$CHANNELS" --server-pid "$PID_1")
  if [ "$SERVERS" = 2 ]; then
    start_server 2
    cmd+=(--stream-server "$ADDR_2" --stream-pin "$PIN_2" --server-pid "$PID_2")
  fi
  "${cmd[@]}"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
done
