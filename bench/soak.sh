#!/usr/bin/env bash
# A mesh under faults for a long while. The development control plane (with its relay and STUN
# responder) and three `tavrin up` nodes, each node in a namespace of its own behind a shaped
# link (40 ms +- 10 ms, 2 % loss, 1 % reordered), carry iperf3 and 0.2 s ping streams between
# every pair while a fault is injected every interval, the kinds in turn:
#   relay outage, a node's link down, a node killed and started again, UDP between the nodes
#   blocked (traffic moves to the relay and back), a node frozen, a node's underlay address
#   changed, control plane restart.
# After each fault it prints per pair the seconds until pings flow both ways again and the path
# before, during and after; at the end each process's descriptors and RSS against their values
# after warm-up, then the goals with PASS or FAIL. Exits 1 when a goal fails.
#
#   bench/soak.sh [--duration SECONDS] [--fault-interval SECONDS] [--warmup SECONDS]
#                 [--rate BITS] [--rss-growth PERCENT] [--build DIR] [--logs DIR]   (as root)
set -u

usage() {
  cat >&2 <<'EOF'
usage: bench/soak.sh [options]   (as root)
  --duration SECONDS        time in which faults are started (default 1800)
  --fault-interval SECONDS  from one fault's start to the next (default 120); timed faults are
                            shortened to fit it with their recovery window
  --warmup SECONDS          traffic before the first fault and the resource baseline (default 60)
  --rate BITS               iperf3 rate per pair, iperf3's -b syntax (default 1M)
  --rss-growth PERCENT      how far RSS may grow from its value after warm-up (default 5)
  --build DIR               where tavrin and tavrin-devcontrol are (default build, the release build)
  --logs DIR                copy every log of the run there before cleaning up
EOF
  exit 2
}

DURATION=1800 INTERVAL=120 WARMUP=60 RATE=1M RSS_GROWTH=5 BUILD=build LOGS=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --duration) DURATION=$2 ;;
    --fault-interval) INTERVAL=$2 ;;
    --warmup) WARMUP=$2 ;;
    --rate) RATE=$2 ;;
    --rss-growth) RSS_GROWTH=$2 ;;
    --build) BUILD=$2 ;;
    --logs) LOGS=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for n in "$DURATION" "$INTERVAL" "$WARMUP" "$RSS_GROWTH"; do [[ $n =~ ^[0-9]+$ ]] || usage; done
[ "$(id -u)" = 0 ] || { echo "soak.sh needs root (namespaces, TUN devices)" >&2; exit 2; }

TAVRIN=$(realpath "$BUILD/tavrin") DEVCONTROL=$(realpath "$BUILD/tavrin-devcontrol")
[ -x "$TAVRIN" ] && [ -x "$DEVCONTROL" ] || { echo "no tavrin and tavrin-devcontrol in $BUILD" >&2; exit 2; }
export TAVRIN DEVCONTROL
HERE=$(dirname "$(realpath "$0")")
# Every process of the run carries it, so the final check finds any that outlived the clean-up.
export SOAK_TAG="tavrin-soak-$$"
# AddressSanitizer holds freed memory back (256 MB by default) to catch late uses, so RSS would
# grow with every allocation; a small hold keeps RSS a measure of what the program keeps. Its
# use-after-return check gives each thread a heap of fake stack frames that grows with the calls it
# has made, which is not the program's memory either.
export ASAN_OPTIONS="quarantine_size_mb=4:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

. "$HERE/../tests/integration/session_lib.sh"
. "$HERE/soak_faults.sh"
NS_PREFIX=sok

WINDOW=12  # after a fault: time to recover (the 10 s limit) and to see it
SAMPLE_EVERY=1
NODES=(alpha bravo charlie)
UNDERLAY=10.77.0.0/16
RELAY=10.77.0.1:3340
declare -A NS GW ADDR IP PID
CRASHES=()
SAMPLERS=()
FAULT_FAILS=0
FAULTS_RUN=0
BASE="$WORK/resources-base" END="$WORK/resources-end"

# alternate_addr ADDR: the node's other address on its link (.2 and .12).
alternate_addr() { [[ $1 == *.2 ]] && echo "${1%.2}.12" || echo "${1%.12}.2"; }

# alive PID: running (or stopped), not a zombie.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) && [[ ${stat##*) } != Z* ]]
}

soak_cleanup() {
  local pid ns
  for pid in "${SAMPLERS[@]}"; do kill "$pid" 2>/dev/null; done
  for ns in "${NAMESPACES[@]}"; do
    # shellcheck disable=SC2046
    kill -TERM $(ip netns pids "$ns" 2>/dev/null) 2>/dev/null
  done
  for _ in $(seq 100); do
    local left=0
    for ns in "${NAMESPACES[@]}"; do [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for ns in "${NAMESPACES[@]}"; do
    # shellcheck disable=SC2046
    kill -KILL $(ip netns pids "$ns" 2>/dev/null) 2>/dev/null
  done
  session_cleanup
  # A node killed with SIGKILL leaves its WireGuard socket behind until it is started again.
  rm -f /var/run/wireguard/tv"${SESSION_ID}"?.sock
}
trap soak_cleanup EXIT

# ---- Topology: the internet namespace with the control plane, a shaped link to each node.
new_ns NET i
ip -n "$NET" addr add 10.77.0.1/32 dev lo
ip netns exec "$NET" sysctl -qw net.ipv4.ip_forward=1 || fail "no forwarding on the internet"
links=()
for i in "${!NODES[@]}"; do
  name=${NODES[i]}
  new_ns node_ns "${name:0:1}"
  NS[$name]=$node_ns
  links+=("to-$name:$node_ns:eth0")
done
ip netns exec "$NET" python3 "$HERE/soak_wire.py" "${links[@]}" >"$WORK/wire.out" 2>"$WORK/wire.err" &
WIRE_PID=$!
PIDS+=("$WIRE_PID")
wait_for "$WORK/wire.out" '^ready$' 10
for i in "${!NODES[@]}"; do
  name=${NODES[i]} net=10.77.$((i + 1))
  GW[$name]=$net.1 ADDR[$name]=$net.2
  ip -n "$NET" addr add "$net.1/24" dev "to-$name"
  ip -n "$NET" link set "to-$name" up
  # Without it, removing the first address would take the new (secondary) one along.
  ip netns exec "${NS[$name]}" sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1
  ip -n "${NS[$name]}" addr add "$net.2/24" dev eth0
  ip -n "${NS[$name]}" link set eth0 up
  ip -n "${NS[$name]}" route add default via "$net.1"
done

# ---- The mesh.
start_devcontrol "$NET" --listen 10.77.0.1:0 --relay-listen "$RELAY"
PID[control]=$CONTROL_PID
UP_ARGS=(--server "$CONTROL" --tls-pin "$PIN" --relay "$RELAY")
for name in "${NODES[@]}"; do
  start_node "${NS[$name]}" "$name" "${UP_ARGS[@]}"
  PID[$name]=$NODE_PID
done
for name in "${NODES[@]}"; do
  wait_for "$WORK/$name.out" "^Registered as $name with IP 100\.[0-9.]+$" 60
  IP[$name]=$(sed -n "s/^Registered as $name with IP //p" "$WORK/$name.out" | head -1)
  wait_for "$WORK/$name.err" "\[relay\] connected to ${RELAY//./\\.}$" 30
done
for a in "${NODES[@]}"; do
  for b in "${NODES[@]}"; do
    [ "$a" = "$b" ] && continue
    ping_until "${NS[$a]}" "${IP[$b]}" 30 || fail "no ping reply from $b to $a"
  done
done

# ---- Traffic: a ping stream each way and an iperf3 stream per pair; the path views sampled.
for a in "${NODES[@]}"; do
  ip netns exec "${NS[$a]}" iperf3 -s --rcv-timeout 5000 >"$WORK/iperf-server-$a.log" 2>&1 &
  PIDS+=($!)
  for b in "${NODES[@]}"; do
    [ "$a" = "$b" ] && continue
    ip netns exec "${NS[$a]}" stdbuf -oL ping -D -n -i 0.2 "${IP[$b]}" >"$WORK/ping-$a-$b.log" 2>&1 &
    PIDS+=($!)
  done
done
sleep 1
for i in "${!NODES[@]}"; do
  a=${NODES[i]} b=${NODES[(i + 1) % ${#NODES[@]}]}
  # A stream broken by a fault is started again.
  ip netns exec "${NS[$a]}" bash -c 'while :; do iperf3 -c "$1" -t 86400 -b "$2" -i 60 --connect-timeout 3000; sleep 1; done' \
    _ "${IP[$b]}" "$RATE" >"$WORK/iperf-$a-$b.log" 2>&1 &
  PIDS+=($!)
done

# sample_paths NAME: "time peer path" lines from the node's peer view, every SAMPLE_EVERY seconds.
# Straight from the local API on the node's socket, what `tavrin peers --json` shows: the
# sanitizer build of the command line costs half a second of CPU a call.
sample_paths() {
  local name=$1 view
  while [ ! -e "$WORK/sampling.stop" ]; do
    # A frozen node answers nothing: the time limit keeps the samples coming.
    view=$(curl -fsS -m 3 --unix-socket "$WORK/$name.sock" http://localhost/peers 2>/dev/null)
    # Stamped when the answer came, so a view stamped before a fault's end was taken before it.
    jq -r --arg t "$(now)" '.[] | "\($t) \(.name) \(.path | split(" ")[0])"' <<<"$view" >>"$WORK/paths-$name.log" 2>/dev/null
    sleep "$SAMPLE_EVERY"
  done
}
for name in "${NODES[@]}"; do
  sample_paths "$name" &
  SAMPLERS+=($!)
done

# resources FILE most|least NAME...: "name pid fds rss_kb" of each process from three looks a
# second apart: the most descriptors for a baseline, the least at the end, so that a connection
# being replaced at either moment does not count as a leak; the least RSS.
resources() {
  local file=$1 pick=$2 name round pid
  shift 2
  declare -A fds rss
  for round in 1 2 3; do
    for name in "$@"; do
      pid=${PID[$name]}
      local f r
      f=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
      # What each descriptor is, to tell which kind grew.
      find "/proc/$pid/fd" -mindepth 1 -printf '%l\n' 2>/dev/null | sed 's/[0-9]\+/N/g' | sort | uniq -c >"$file-$name.fds"
      r=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
      if [ -z "${fds[$name]:-}" ] || { [ "$pick" = most ] && [ "$f" -gt "${fds[$name]}" ]; } ||
        { [ "$pick" = least ] && [ "$f" -lt "${fds[$name]}" ]; }; then
        fds[$name]=$f
      fi
      [ -z "${rss[$name]:-}" ] || [ "${r:-0}" -lt "${rss[$name]}" ] && rss[$name]=${r:-0}
    done
    [ "$round" = 3 ] || sleep 1
  done
  for name in "$@"; do
    grep -v "^$name " "$file" 2>/dev/null >"$file.new"
    echo "$name ${PID[$name]} ${fds[$name]} ${rss[$name]}" >>"$file.new"
    mv "$file.new" "$file"
  done
}

# crashed: records every process of the mesh that ended without being told to.
crashed() {
  local name rc
  for name in control "${NODES[@]}"; do
    alive "${PID[$name]}" && continue
    rc=0
    wait "${PID[$name]}" 2>/dev/null || rc=$?
    CRASHES+=("$name (pid ${PID[$name]}) ended with status $rc")
  done
  alive "$WIRE_PID" || CRASHES+=("the link shaper ended")
  [ ${#CRASHES[@]} -gt 0 ]
}

sleep_until() {
  local d
  d=$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; printf "%.3f", (d > 0 ? d : 0) }')
  sleep "$d"
}
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
before() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

echo "soak: ${DURATION}s of faults every ${INTERVAL}s after ${WARMUP}s of warm-up; logs in $WORK"
for name in "${NODES[@]}"; do echo "  $name ${IP[$name]} on ${ADDR[$name]}"; done
sleep "$WARMUP"
resources "$BASE" most control "${NODES[@]}"
ip netns exec "$NET" ss -tanp >"$BASE-net-sockets"

# ---- Faults.
T0=$(now)
STOP_AT=$(plus "$T0" "$DURATION")
next=$T0
pending=()
node_turn=0
while before "$next" "$STOP_AT"; do
  # A process started anew by the last fault gets its baseline once it has run a while (the
  # three looks take two seconds).
  if [ ${#pending[@]} -gt 0 ]; then
    sleep_until "$(plus "$next" -2)"
    resources "$BASE" most "${pending[@]}"
  fi
  sleep_until "$next"
  kind=${FAULT_KINDS[FAULTS_RUN % ${#FAULT_KINDS[@]}]}
  target=()
  if [[ $NODE_FAULTS == *" $kind "* ]]; then
    target=("${NODES[node_turn % ${#NODES[@]}]}")
    node_turn=$((node_turn + 1))
  fi
  "fault_$kind" "${target[@]}"
  FAULTS_RUN=$((FAULTS_RUN + 1))
  pending=("${REPLACED[@]}")
  window_end=$(plus "$FAULT_END" "$WINDOW")
  sleep_until "$window_end"
  at=$(awk -v s="$FAULT_START" -v t="$T0" 'BEGIN { printf "%.0f", s - t }')
  echo
  python3 "$HERE/soak_report.py" fault "$WORK" "$(IFS=,; echo "${NODES[*]}")" \
    "fault $FAULTS_RUN at +${at}s: $FAULT_TITLE" "$FAULT_START" "$FAULT_END" "$window_end" "${FAULT_FLAGS[@]}" ||
    FAULT_FAILS=$((FAULT_FAILS + 1))
  crashed && break
  for name in control "${NODES[@]}"; do
    echo "$(now) $name ${PID[$name]} $(ls "/proc/${PID[$name]}/fd" | wc -l) $(awk '/^VmRSS:/ {print $2}' "/proc/${PID[$name]}/status")"
  done >>"$WORK/resources-series"
  next=$(plus "$FAULT_START" "$INTERVAL")
  before "$next" "$window_end" && next=$window_end
done
[ ${#CRASHES[@]} -eq 0 ] && sleep_until "$STOP_AT"

# ---- The end: resources, a clean stop of everything, then what the run left behind.
# Samplers finish their round, so no call of theirs outlives the run.
touch "$WORK/sampling.stop"
for pid in "${SAMPLERS[@]}"; do wait "$pid" 2>/dev/null; done
SAMPLERS=()
[ ${#pending[@]} -gt 0 ] && resources "$BASE" most "${pending[@]}"
resources "$END" least control "${NODES[@]}"
ip netns exec "$NET" ss -tanp >"$END-net-sockets"
running=()
for name in "${NODES[@]}"; do
  alive "${PID[$name]}" || continue
  kill -INT "${PID[$name]}"
  running+=("$name")
done
for name in "${running[@]}"; do
  pid=${PID[$name]}
  deadline=$((SECONDS + 20))
  while alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  alive "$pid" && { CRASHES+=("$name did not stop within 20s of an interrupt"); continue; }
  rc=0
  wait "$pid" 2>/dev/null || rc=$?
  [ "$rc" = 0 ] || CRASHES+=("$name ended with status $rc after an interrupt")
done
if alive "$CONTROL_PID"; then
  rc=0
  stop_devcontrol || rc=$?
  [ "$rc" = 0 ] || CRASHES+=("control plane ended with status $rc on SIGTERM")
fi
kill -TERM "$WIRE_PID" && wait "$WIRE_PID" 2>/dev/null
echo
grep '^link ' "$WORK/wire.out"

echo
echo "descriptors and RSS, after warm-up > at the end:"
python3 "$HERE/soak_report.py" resources "$BASE" "$END" "$RSS_GROWTH"
RESOURCES_RC=$?
if [ "$RESOURCES_RC" != 0 ]; then
  # The logs go with the clean-up: what the descriptors were, and the internet's connections.
  for name in control "${NODES[@]}"; do
    diff "$BASE-$name.fds" "$END-$name.fds" | sed -n "s/^\([<>]\)/  $name \1/p"
  done
  sed 's/^/  after warm-up: /' "$BASE-net-sockets"
  sed 's/^/  at the end:    /' "$END-net-sockets"
fi
REPORTS=$(grep -HE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$WORK"/*.err 2>/dev/null)
[ -n "$LOGS" ] && mkdir -p "$LOGS" && cp -r "$WORK"/. "$LOGS"/

soak_cleanup
LEFT=()
ip netns list | grep -q "^${NS_PREFIX}${SESSION_ID}" && LEFT+=("namespaces")
ip -o link show | grep -q "tv${SESSION_ID}" && LEFT+=("links")
[ -e "$WORK" ] && LEFT+=("$WORK")
compgen -G "/var/run/wireguard/tv${SESSION_ID}?.sock" >/dev/null && LEFT+=("WireGuard sockets")
STRAYS=$(env -u SOAK_TAG python3 - "$SOAK_TAG" $$ <<'PY'
import os, sys
tag, me = ("SOAK_TAG=" + sys.argv[1]).encode(), {sys.argv[2], str(os.getppid())}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        if pid not in me and tag in open(f"/proc/{pid}/environ", "rb").read().split(b"\0"):
            print(pid, open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace"))
    except OSError:
        pass
PY
)
[ -n "$STRAYS" ] && LEFT+=("processes: $STRAYS")

# ---- Goals.
status=0
goal() {
  local what=$1 ok=$2 detail=${3:-}
  detail=${detail%; }
  printf '  %-52s %s %s\n' "$what" "$([ "$ok" = 0 ] && echo PASS || echo FAIL)" "$detail"
  [ "$ok" = 0 ] || status=1
}
echo
echo "goals:"
goal "no crash, clean stops" "${#CRASHES[@]}" "$(printf '%s; ' "${CRASHES[@]}")"
goal "no sanitizer report" "$([ -z "$REPORTS" ]; echo $?)" "$(echo "$REPORTS" | head -3)"
goal "traffic back after each fault ($FAULTS_RUN run)" "$FAULT_FAILS" "$([ "$FAULT_FAILS" = 0 ] || echo "$FAULT_FAILS failed")"
goal "descriptors flat, RSS within +$RSS_GROWTH% of warm-up" "$RESOURCES_RC"
goal "nothing left on the host" "${#LEFT[@]}" "$(printf '%s; ' "${LEFT[@]}")"
trap - EXIT
exit "$status"
