// The command table's handlers. Each takes the arguments after its command name and returns
// the process's exit status.
#pragma once

#include <string>
#include <vector>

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
int cmdLogout(const Args& args);
int cmdNode(const Args& args);
int cmdInstall(const Args& args);
int cmdUninstall(const Args& args);
int cmdDesktop(const Args& args);

// Dispatches on args[0] (the arguments after the program name); the exit status.
int Main(const Args& args);

extern const char kUsage[];

}  // namespace tavrin::cli
