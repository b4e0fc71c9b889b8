#!/usr/bin/env bash
# The generated manual pages: groff and man read them without a warning, tavrin(1) has a
# section for every command `help` lists, and the options of each section that lists any are
# the ones the command's --help lists. Commands without options are not run: `--help` would be
# an argument to them, and `logout` or `uninstall` would act.
#   manual_pages_test.sh TAVRIN TAVRIN_PAGE SERVER_PAGE
set -uo pipefail
tavrin=$1
shift
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

for page in "$@"; do
  [ -s "$page" ] || { fail "$page is missing or empty (build the tavrin_docs targets)"; continue; }
  warnings=$(groff -z -ww -man -Tutf8 "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  warnings=$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed on $page"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done

page=$1
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
commands=$("$tavrin" help | sed -n '/^Commands:$/,/^$/{s/^  \([a-z]*\) .*/\1/p}')
[ -n "$commands" ] || fail "help lists no commands"
for c in $commands; do
  # The section: from its heading to the next command's.
  section=$(awk -v c="$c" '$0 ~ "^   [a-z]+$" { on = ($1 == c) } on' <<<"$text")
  [ -n "$section" ] || { fail "tavrin(1) has no section for $c"; continue; }
  got=$(sed -n 's/^ *--\([a-z-]*\).*/\1/p' <<<"$section" | sort -u)
  [ -n "$got" ] || continue
  args=("$c" --help)
  [ "$c" = node ] && args=(node routes --help)  # the subcommand with every option of the section
  help=$(TAVRIN_SOCKET_PATH=/nonexistent/tavrin.sock "$tavrin" "${args[@]}" 2>&1 >/dev/null)
  want=$(sed -n 's/^  -\([a-z-]*\).*/\1/p' <<<"$help" | sort)
  [ "$want" = "$got" ] || fail "the options of $c in tavrin(1) differ from its --help:
$(diff <(echo "$want") <(echo "$got"))"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS: manual pages"
