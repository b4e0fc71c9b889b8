#!/bin/bash
# How long a running mesh takes to recover after the underlay changes: bravo's address moves,
# its link is down for 20 s, it is frozen for 60 s. The three cases run side by side, each in
# namespaces of its own, with the end-to-end test's steps; prints seconds from the change (or
# from the link coming back, or the continue) to each sign of recovery.
# Usage (as root): bench/netchange_recovery.sh [path/to/tavrin] [path/to/tavrin-devcontrol]
TAVRIN=$(realpath "${1:-build/tavrin}")
DEVCONTROL=$(realpath "${2:-build/tavrin-devcontrol}")
export TAVRIN DEVCONTROL
script="$(dirname "$(realpath "$0")")/../tests/integration/netchange_test.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pids=()
for case in address link sleep; do
  bash "$script" "$case" >"$out/$case.out" 2>"$out/$case.err" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

printf '%-34s %s\n' "recovery after" "seconds"
for case in address link sleep; do
  if ! grep -q '^measure ' "$out/$case.out"; then
    printf '%-34s %s\n' "$case" "failed: $(grep -m1 '^FAIL' "$out/$case.err")"
    continue
  fi
  awk '/^measure / { printf "%-34s %s\n", $2, $3 }' "$out/$case.out"
done
exit $status
