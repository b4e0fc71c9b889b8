// `desktop`: the panel server, talking to the daemon through this command line's own client.
#include "cli/api_client.h"
#include "cli/commands.h"
#include "desktop/command.h"

namespace tavrin::cli {

int cmdDesktop(const Args& args) { return desktop::cmdDesktop(args, {apiGet, apiPost, socketPath}); }

}  // namespace tavrin::cli
