// Shell completion scripts from the command table. Peer names come from the daemon, which has
// them from the control plane: the scripts add them as they are, never through an expansion
// that would run what a name contains.
#include "base/format.h"
#include "cli/command_table.h"
#include "cli/docs.h"

namespace tavrin::cli {
namespace {

// text inside single quotes of either shell.
std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string flagWords(const Command& c) {
  std::string words;
  if (!c.flags) return words;
  for (const FlagDoc& f : c.flags()) words += (words.empty() ? "--" : " --") + f.name;
  return words;
}

// A description inside an _arguments option entry: brackets end it, so they are escaped.
std::string zshDescription(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string BashCompletion() {
  std::string commands, cases;
  for (const Command& c : CommandTable()) {
    commands += (commands.empty() ? "" : " ") + std::string(c.name);
    if (c.flags) cases += Format("    %s) flags=%s ;;\n", c.name, singleQuoted(flagWords(c)));
  }
  return Format(R"sh(# bash completion for tavrin
_tavrin() {
  local cur=${COMP_WORDS[COMP_CWORD]} flags= name
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W %s -- "$cur"))
    return
  fi
  case ${COMP_WORDS[1]} in
%s    ping)
      if [ "$COMP_CWORD" -eq 2 ]; then
        while IFS= read -r name; do
          [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
        done < <("${COMP_WORDS[0]}" _peer-names 2>/dev/null)
      fi
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  fi
}
complete -F _tavrin tavrin
)sh",
                singleQuoted(commands), cases);
}

std::string ZshCompletion() {
  std::string commands, cases;
  for (const Command& c : CommandTable()) {
    commands += "    " + singleQuoted(std::string(c.name) + ":" + c.summary) + "\n";
    if (!c.flags) continue;
    std::string entries;
    for (const FlagDoc& f : c.flags()) {
      std::string entry = "--" + f.name + (f.type.empty() ? "" : "=") + "[" + zshDescription(f.help) + "]";
      if (!f.type.empty()) entry += ":" + f.type + ": ";
      entries += " \\\n        " + singleQuoted(entry);
    }
    cases += Format("    %s)\n      _arguments -S%s\n      ;;\n", c.name, entries);
  }
  return Format(R"sh(#compdef tavrin
# zsh completion for tavrin
_tavrin() {
  local -a commands peers
  commands=(
%s  )
  if (( CURRENT == 2 )); then
    _describe -t commands 'tavrin command' commands
    return
  fi
  local cmd=${words[2]} prog=${words[1]}
  shift words
  (( CURRENT-- ))
  case $cmd in
%s    ping)
      (( CURRENT == 2 )) || return
      peers=(${(f)"$($prog _peer-names 2>/dev/null)"})
      compadd -a peers
      ;;
  esac
}
_tavrin "$@"
)sh",
                commands, cases);
}

}  // namespace tavrin::cli
