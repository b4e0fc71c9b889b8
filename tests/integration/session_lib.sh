# Shared pieces of the control-session tests and the demo: network namespaces, the development
# control plane and nodes running `tavrin up`, each with its own logs, all torn down on exit.
# Needs root (namespaces, TUN devices). Sourced; expects TAVRIN and DEVCONTROL to name the binaries.

set -u

: "${TAVRIN:?TAVRIN must name the tavrin binary}"
: "${DEVCONTROL:?DEVCONTROL must name the tavrin-devcontrol binary}"

SESSION_ID=$$
WORK=$(mktemp -d "/tmp/tavrin-session.${SESSION_ID}.XXXXXX")
NAMESPACES=()
PIDS=()
AUTHKEY="tskey-test-${SESSION_ID}"

session_cleanup() {
  [ -n "${SESSION_SHOW_LOGS:-}" ] && show_logs
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  local ns
  for ns in "${NAMESPACES[@]}"; do
    ip netns delete "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"  # resolver configuration a case gave the namespace
  done
  rm -rf "$WORK"
}
trap session_cleanup EXIT
trap 'exit 130' INT TERM

# The end of every output and log of this run, on standard error.
show_logs() {
  local f
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [ -s "$f" ] || continue
    echo "----- ${f##*/}" >&2
    tail -n 60 "$f" >&2
  done
}

fail() {
  echo "FAIL: $*" >&2
  show_logs
  exit 1
}

# Put before every namespace name; a test sets its own so its names never meet another's.
NS_PREFIX=tvs

# new_ns VAR NAME: a namespace with loopback up, its full name stored in VAR. (Not meant for
# a command substitution: the subshell would forget it for the clean-up.)
new_ns() {
  local ns="${NS_PREFIX}${SESSION_ID}$2"
  ip netns add "$ns" || fail "cannot create namespace $ns"
  NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  printf -v "$1" '%s' "$ns"
}

# link_ns NS1 ADDR1 NS2 ADDR2: a veth pair between two namespaces, addresses with prefix length.
link_ns() {
  local a="va${SESSION_ID}" b="vb${SESSION_ID}"
  ip link add "$a" netns "$1" type veth peer name "$b" netns "$3" || fail "cannot create veth pair"
  ip -n "$1" addr add "$2" dev "$a"
  ip -n "$3" addr add "$4" dev "$b"
  ip -n "$1" link set "$a" up
  ip -n "$3" link set "$b" up
}

# wire NS1 IF1 ADDR1 NS2 IF2 ADDR2: a veth pair made inside NS1, so its names never meet the host's.
wire() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4" || fail "cannot create veth $2-$5"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# wait_for FILE PATTERN SECONDS [COUNT]: until FILE holds COUNT (default 1) lines matching PATTERN.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 count=${4:-1}
  local deadline=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -f "$file" ] && [ "$(grep -cE -- "$pattern" "$file")" -ge "$count" ]; then return 0; fi
    sleep 0.2
  done
  fail "no $count line(s) matching '$pattern' in ${file##*/} within ${seconds}s"
}

# start_devcontrol NS [options...]: runs the control plane in NS on its loopback (port chosen by
# the system unless --listen is given) and sets PIN, CONTROL (host:port), ADMIN (http://...),
# CONTROL_PID and CONTROL_DATA.
start_devcontrol() {
  local ns=$1
  shift
  CONTROL_DATA=${CONTROL_DATA:-$WORK/control}
  local log="$WORK/control.err" out="$WORK/control.out"
  : >"$out"
  ip netns exec "$ns" "$DEVCONTROL" --data "$CONTROL_DATA" --authkey "$AUTHKEY" --admin 127.0.0.1:0 "$@" \
    >"$out" 2>>"$log" &
  CONTROL_PID=$!
  PIDS+=("$CONTROL_PID")
  wait_for "$out" '^admin http://' 30
  PIN=$(grep -m1 '^sha256:' "$out")
  CONTROL=$(grep -m1 '^grpc ' "$out" | cut -d' ' -f2)
  ADMIN=$(grep -m1 '^admin ' "$out" | cut -d' ' -f2)
  [ -n "$PIN" ] && [ -n "$CONTROL" ] || fail "devcontrol printed no pin or address"
}

stop_devcontrol() {
  kill -TERM "$CONTROL_PID" 2>/dev/null
  wait "$CONTROL_PID" 2>/dev/null
}

# admin NS PATH [BODY]: one POST to the control plane's admin interface from inside NS, with
# the admin token the control plane keeps in its data directory.
admin() {
  local body=()
  [ $# -ge 3 ] && body=(-d "$3")
  ip netns exec "$1" curl -fsS -m 10 -X POST -H "Authorization: Bearer $(cat "$CONTROL_DATA/admin.token")" \
    "${body[@]}" "$ADMIN$2" >/dev/null || fail "admin request $2 failed"
}

# Words put before the node's command line inside its namespace, e.g. to give it a mount
# namespace of its own; each word must exec the next so that NODE_PID stays the node's.
NODE_WRAPPER=()

# start_node NS NAME [up options...]: `tavrin up` in NS with its own state directory; its
# standard output goes to $WORK/NAME.out and its log to $WORK/NAME.err; sets NODE_PID.
start_node() {
  local ns=$1 name=$2
  shift 2
  mkdir -p "$WORK/$name"
  ip netns exec "$ns" ${NODE_WRAPPER[@]+"${NODE_WRAPPER[@]}"} env TAVRIN_STATE_DIR="$WORK/$name" TAVRIN_SOCKET_PATH="$WORK/$name.sock" \
    "$TAVRIN" up --authkey "$AUTHKEY" --hostname "$name" --interface "tv${SESSION_ID}${name:0:1}" \
    --accept-dns=false --update-url= "$@" >>"$WORK/$name.out" 2>>"$WORK/$name.err" &
  NODE_PID=$!
  PIDS+=("$NODE_PID")
}

# node_cli NS NAME ARGS...: a daemon-client command against that node's local API.
node_cli() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" env TAVRIN_SOCKET_PATH="$WORK/$name.sock" TAVRIN_STATE_DIR="$WORK/$name" "$TAVRIN" "$@"
}

# run_node NS NAME SECONDS [up options...]: `tavrin up` expected to end by itself; sets NODE_RC.
run_node() {
  local ns=$1 name=$2 seconds=$3
  shift 3
  mkdir -p "$WORK/$name"
  NODE_RC=0
  ip netns exec "$ns" env TAVRIN_STATE_DIR="$WORK/$name" TAVRIN_SOCKET_PATH="$WORK/$name.sock" \
    timeout "$seconds" "$TAVRIN" up --authkey "$AUTHKEY" --hostname "$name" --interface "tv${SESSION_ID}${name:0:1}" \
    --accept-dns=false --update-url= "$@" >>"$WORK/$name.out" 2>>"$WORK/$name.err" || NODE_RC=$?
}

# stop_node PID [LIMIT]: SIGINT, as Ctrl+C would; the node must end cleanly (status 0) within
# LIMIT seconds (15 by default).
stop_node() {
  local limit=${2:-15}
  kill -INT "$1" 2>/dev/null
  local deadline=$((SECONDS + limit))
  while kill -0 "$1" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  kill -0 "$1" 2>/dev/null && fail "node $1 did not stop within ${limit}s of an interrupt"
  local rc=0
  wait "$1" 2>/dev/null || rc=$?
  [ "$rc" = 0 ] || fail "node $1 ended with status $rc after an interrupt"
}

# ping_until NS ADDR SECONDS: until one echo gets a reply (a first packet waits for the
# WireGuard handshake, which a peer still applying its map answers only on the retry 5 s later).
ping_until() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0
  done
  return 1
}

# state_field NAME KEY: one member of a node's state.json.
state_field() {
  jq -r --arg k "$2" '.[$k] // empty' "$WORK/$1/state.json"
}
