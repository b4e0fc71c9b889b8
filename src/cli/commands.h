// The command table's handlers. Each takes the arguments after its command name and returns
// the process's exit status.
#pragma once

#include <string>
#include <vector>

#include "base/flags.h"

namespace tavrin::cli {

using Args = std::vector<std::string>;

int cmdUp(const Args& args);
int cmdConnect(const Args& args);  // also serves "reconnect"
int cmdDown(const Args& args);
int cmdStatus(const Args& args);
int cmdIP(const Args& args);
int cmdPeers(const Args& args);
int cmdPing(const Args& args);
int cmdRoutes(const Args& args);
int cmdWG(const Args& args);
int cmdMetrics(const Args& args);
int cmdLogout(const Args& args);
int cmdNode(const Args& args);
int cmdInstall(const Args& args);
int cmdUninstall(const Args& args);
int cmdDesktop(const Args& args);
// `_docs man|bash|zsh [FILE]`: the manual page or a completion script.
int cmdGenerateDocs(const Args& args);
// `_peer-names`: the running daemon's peers, one name a line; nothing when it does not answer.
int cmdPeerNames(const Args& args);

// The --json switch of the daemon-client commands that print a decoded reply.
bool& jsonOutputFlag(FlagSet& fs);

// Dispatches on args[0] (the arguments after the program name); the exit status.
int Main(const Args& args);


}  // namespace tavrin::cli
