// The commands of the program: what dispatch runs, what `help` lists and what the manual page
// and the shell completions are generated from.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/flags.h"
#include "cli/commands.h"

namespace tavrin::cli {

struct Command {
  const char* name;
  const char* summary;   // its line in `tavrin help`
  const char* operands;  // what follows the options in its synopsis; "" for nothing
  int (*run)(const Args&);
  // Its options as --help lists them; null for a command that takes none.
  std::vector<FlagDoc> (*flags)();
};

// In the order `help` lists them.
std::span<const Command> CommandTable();

// The usage text `help` prints.
std::string UsageText();

// The tool's one-line description, as the usage text's first line has it.
inline constexpr char kProgramSummary[] = "Mesh VPN Client";

}  // namespace tavrin::cli
