#!/bin/bash
# dig against MagicDNS on a mesh address inside a network namespace of its own, with a
# counting upstream on the namespace's loopback.
set -euo pipefail
fixture=$1
ns=tvdns$$
tmp=$(mktemp -d)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

ip netns add "$ns"
ip -n "$ns" link set lo up
# Mesh addresses on the namespace's loopback: the server binds them as it binds the TUN address.
ip -n "$ns" addr add 100.64.0.1/32 dev lo
ip -n "$ns" addr add 100.64.0.2/32 dev lo

start() {  # start LOG ARGS...: runs the fixture in the namespace until it says it listens
  local log=$1
  shift
  ip netns exec "$ns" "$fixture" "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening' "$log" && return 0
    sleep 0.1
  done
  cat "$log" >&2
  fail "fixture $* did not start"
}

start "$tmp/upstream.log" upstream 127.0.0.1:5300
start "$tmp/resolver.log" resolver 100.64.0.1:53 --upstream 127.0.0.1:5300 laptop=100.64.0.7 "Office Printer=100.64.0.9"
start "$tmp/lonely.log" resolver 100.64.0.2:53 laptop=100.64.0.7

ask() {  # ask SERVER ARGS...: dig's full output
  local server=$1
  shift
  ip netns exec "$ns" dig @"$server" -p 53 +tries=1 +time=5 "$@"
}
upstream_queries() { grep -c '^query' "$tmp/upstream.log" || true; }

expect() {  # expect WHAT OUTPUT PATTERN: extended regex on one line, case as written
  grep -Eq -- "$3" <<<"$2" || { echo "$2" >&2; fail "$1: no line matching $3"; }
}

out=$(ask 100.64.0.1 laptop.mesh.internal A)
expect "A for a known name" "$out" 'status: NOERROR'
expect "A for a known name" "$out" '^laptop\.mesh\.internal\.[[:space:]]+60[[:space:]]+IN[[:space:]]+A[[:space:]]+100\.64\.0\.7$'

# The question comes back as asked; the answer carries the lower-cased name.
for name in LAPTOP.MESH.INTERNAL LapTop.Mesh.internal; do
  out=$(ask 100.64.0.1 "$name" A)
  re=${name//./\\.}
  expect "$name" "$out" 'status: NOERROR'
  expect "$name" "$out" "^;$re\\.[[:space:]]+IN[[:space:]]+A\$"
  expect "$name" "$out" '^laptop\.mesh\.internal\.[[:space:]]+60[[:space:]]+IN[[:space:]]+A[[:space:]]+100\.64\.0\.7$'
done

out=$(ask 100.64.0.1 office-printer.mesh.internal A)
expect "cleaned name" "$out" '^office-printer\.mesh\.internal\.[[:space:]]+60[[:space:]]+IN[[:space:]]+A[[:space:]]+100\.64\.0\.9$'

out=$(ask 100.64.0.1 laptop.mesh.internal AAAA)
expect "AAAA for an IPv4-only name" "$out" 'status: NXDOMAIN'
expect "AAAA for an IPv4-only name" "$out" 'ANSWER: 0,'

before=$(upstream_queries)
out=$(ask 100.64.0.1 -x 100.64.0.7)
expect "PTR for a known address" "$out" 'status: NOERROR'
expect "PTR for a known address" "$out" '^7\.0\.64\.100\.in-addr\.arpa\.[[:space:]]+60[[:space:]]+IN[[:space:]]+PTR[[:space:]]+laptop\.mesh\.internal\.$'
out=$(ask 100.64.0.1 7.0.64.100.IN-ADDR.ARPA PTR)
expect "upper-case PTR" "$out" '^7\.0\.64\.100\.in-addr\.arpa\.[[:space:]]+60[[:space:]]+IN[[:space:]]+PTR[[:space:]]+laptop\.mesh\.internal\.$'
out=$(ask 100.64.0.1 -x 100.99.9.9)
expect "PTR for an unknown address" "$out" 'status: NXDOMAIN'
[ "$(upstream_queries)" = "$before" ] || fail "reverse queries under 100.in-addr.arpa reached the upstream"

out=$(ask 100.64.0.1 laptop.mesh.internal TXT)
expect "TXT forwarded" "$out" 'status: NOERROR'
expect "TXT forwarded" "$out" '^laptop\.mesh\.internal\.[[:space:]]+60[[:space:]]+IN[[:space:]]+TXT[[:space:]]+"upstream"$'
grep -q '^query laptop.mesh.internal. TXT$' "$tmp/upstream.log" || fail "the upstream did not see the TXT query"

out=$(ask 100.64.0.2 example.com TXT)
expect "no upstreams" "$out" 'status: SERVFAIL'
expect "no upstreams" "$out" 'ANSWER: 0,'

out=$(ask 100.64.0.1 +header-only)
expect "no question" "$out" 'status: NOERROR'
expect "no question" "$out" 'QUERY: 0, ANSWER: 0,'

echo "PASS"
