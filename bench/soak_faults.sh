# The faults bench/soak.sh injects, one function each. Sourced after session_lib.sh by soak.sh,
# whose topology they act on (NET, NS, GW, ADDR, PID, UP_ARGS, RELAY, INTERVAL, WINDOW).
# Each sets FAULT_TITLE, FAULT_START and FAULT_END (epoch seconds; the end is when the fault was
# lifted), FAULT_FLAGS for soak_report.py, and REPLACED with the names of processes it started
# anew; a node fault takes the node's name.

# In this order a process started anew (a killed node) runs a while before the short form ends,
# and the control plane restarts after an address change, which leaves it a connection to the
# vanished address until TCP gives up on it.
FAULT_KINDS=(relay_outage link_down kill udp_block freeze address control_restart)
NODE_FAULTS=" link_down freeze kill address "

# A peer's direct path outlives its last confirmation by 45 s (kDirectPathLifetime): UDP must be
# blocked longer than that before traffic has reason to move to the relay.
UDP_BLOCK_MIN=50

now() { echo "$EPOCHREALTIME"; }

# hold NOMINAL: how long a timed fault lasts, so that it and its recovery window fit the interval.
hold() {
  local h=$((INTERVAL - WINDOW))
  [ "$h" -gt "$1" ] && h=$1
  [ "$h" -lt 1 ] && h=1
  echo "$h"
}

# net_table NAME HOOK RULE / net_untable NAME: a table of one rule in the internet's filter.
net_table() {
  ip netns exec "$NET" nft -f - <<EOF || fail "cannot load table $1"
table ip $1 {
  chain $2 {
    type filter hook $2 priority filter;
    $3
  }
}
EOF
}
net_untable() { ip netns exec "$NET" nft delete table ip "$1" || fail "cannot remove table $1"; }

fault_begin() {
  FAULT_TITLE=$1
  FAULT_FLAGS=()
  REPLACED=()
  FAULT_START=$(now)
}

fault_control_restart() {
  fault_begin "control plane restart"
  local rc=0
  stop_devcontrol || rc=$?
  [ "$rc" = 0 ] || CRASHES+=("control plane ended with status $rc on SIGTERM")
  start_devcontrol "$NET" --listen "$CONTROL" --relay-listen "$RELAY"
  PID[control]=$CONTROL_PID
  REPLACED=(control)
  FAULT_END=$(now)
}

# The relay's connections torn down and new ones reset, as a relay host whose server is down
# answers; an idle connection would not notice a filter alone.
fault_relay_outage() {
  local h
  h=$(hold 20)
  fault_begin "relay outage ${h}s"
  net_table soak_relay input "tcp dport ${RELAY##*:} reject with tcp reset"
  ip netns exec "$NET" ss -K -t "( sport = :${RELAY##*:} )" >/dev/null || fail "cannot close the relay's connections"
  sleep "$h"
  net_untable soak_relay
  FAULT_END=$(now)
}

fault_link_down() {
  local name=$1 h
  h=$(hold 20)
  fault_begin "$name's link down ${h}s"
  ip -n "${NS[$name]}" link set eth0 down
  sleep "$h"
  ip -n "${NS[$name]}" link set eth0 up
  # The link going down took the default route along; a DHCP client would put it back.
  ip -n "${NS[$name]}" route replace default via "${GW[$name]}"
  FAULT_END=$(now)
}

fault_udp_block() {
  local h
  h=$(hold 60)
  [ "$h" -lt "$UDP_BLOCK_MIN" ] && h=$UDP_BLOCK_MIN
  fault_begin "UDP between the nodes blocked ${h}s"
  FAULT_FLAGS=(--relay --onto-relay)
  net_table soak_udp forward "ip saddr $UNDERLAY ip daddr $UNDERLAY meta l4proto udp drop"
  sleep "$h"
  net_untable soak_udp
  FAULT_END=$(now)
}

fault_freeze() {
  local name=$1 h
  h=$(hold 30)
  fault_begin "$name frozen ${h}s"
  kill -STOP "${PID[$name]}"
  sleep "$h"
  kill -CONT "${PID[$name]}"
  FAULT_END=$(now)
}

fault_kill() {
  local name=$1
  fault_begin "$name killed and started again"
  kill -KILL "${PID[$name]}"
  wait "${PID[$name]}" 2>/dev/null
  start_node "${NS[$name]}" "$name" "${UP_ARGS[@]}"
  PID[$name]=$NODE_PID
  REPLACED=("$name")
  FAULT_END=$(now)
}

# The node moves between its two addresses on its link.
fault_address() {
  local name=$1 old new
  old=${ADDR[$name]}
  new=$(alternate_addr "$old")
  fault_begin "$name's underlay address changed to $new"
  ip -n "${NS[$name]}" addr add "$new/24" dev eth0
  ip -n "${NS[$name]}" addr del "$old/24" dev eth0
  ip -n "${NS[$name]}" route replace default via "${GW[$name]}"
  ADDR[$name]=$new
  FAULT_END=$(now)
}
