// `tavrin desktop`: the panel on a loopback address, opened in the user's browser.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "desktop/handler.h"

namespace tavrin::desktop {

struct Flags {
  std::string* listen;
  bool* noOpen;
};
// Defines the command's options on fs.
Flags defineFlags(FlagSet& fs);

// Serves until the process is stopped; the exit status (2 for rejected flags, 1 when the
// panel cannot start, 0 once serving has ended).
int cmdDesktop(const std::vector<std::string>& args, DaemonApi api);

// Starts the user's browser on address.
Status openBrowser(const std::string& address);

}  // namespace tavrin::desktop
