#!/usr/bin/env bash
# The generated completions: bash's completion function for a few command lines, including
# `ping` with a stand-in program whose peer names hold shell syntax (offered as they are, never
# run); zsh reads its script.
#   completion_test.sh TAVRIN BASH_COMPLETION ZSH_COMPLETION
set -uo pipefail
tavrin=$1 bash_script=$2 zsh_script=$3
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT

# shellcheck disable=SC1090
. "$bash_script" || { echo "FAIL cannot source $bash_script"; exit 1; }

# complete WANT WORD...: the candidates for the last word, space-separated in bash's order.
complete_line() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _tavrin
  local got="${COMPREPLY[*]}"
  [ "$got" = "$want" ] || fail "'$*<TAB>' offers '$got', not '$want'"
}

complete_line "status" "$tavrin" st
complete_line "up uninstall" "$tavrin" u
complete_line "--tls-ca --tls-pin --tls-server-name --tls-system" "$tavrin" up --tls-
complete_line "--json" "$tavrin" peers --
complete_line "--listen --no-open" "$tavrin" desktop --
complete_line "" "$tavrin" wg --
# No daemon answers: no names, and nothing printed.
out=$(TAVRIN_SOCKET_PATH="$scratch/none.sock" complete_line "" "$tavrin" ping "" 2>&1)
[ -z "$out" ] || fail "ping completion without a daemon printed: $out"

cat >"$scratch/tavrin" <<'STANDIN'
#!/bin/sh
[ "$1" = _peer-names ] || exit 2
printf '%s\n' 'bravo' '$(touch pwned)' '`touch pwned`' 'b*' 'alpha'
STANDIN
chmod +x "$scratch/tavrin"
cd "$scratch" || exit 1
complete_line "bravo b*" ./tavrin ping b
complete_line '$(touch pwned)' ./tavrin ping '$('
complete_line "bravo \$(touch pwned) \`touch pwned\` b* alpha" ./tavrin ping ""
[ -e pwned ] && fail "a peer name was run by the completion"
cd - >/dev/null || exit 1

if command -v zsh >/dev/null; then
  zsh -n "$zsh_script" || fail "zsh cannot read $zsh_script"
  grep -qx '#compdef tavrin' "$zsh_script" || fail "$zsh_script does not start with #compdef tavrin"
fi

[ "$failures" -eq 0 ] || exit 1
echo "PASS: completion"
