// Each command's options defined on a set of their own, by the same functions the commands
// parse with, so that the generated documentation lists what --help lists.
#include "cli/command_flags.h"

#include "cli/connection_options.h"
#include "cli/install.h"
#include "cli/node_view.h"
#include "desktop/command.h"
#include "platform/host.h"

namespace tavrin::cli {

std::vector<FlagDoc> jsonOutputDocs() {
  FlagSet fs("");
  jsonOutputFlag(fs);
  return fs.Docs();
}

// The auth key's default is never shown, so none is read for the listing.
std::vector<FlagDoc> upDocs() {
  FlagSet fs("up");
  ConnectionOptions o;
  defineConnectionOptions(fs, o, "");
  return fs.Docs();
}

std::vector<FlagDoc> installDocs() {
  FlagSet fs("install");
  ConnectionOptions o;
  defineConnectionOptions(fs, o, "");
  installFlags(fs, platform::HostSystem());
  return fs.Docs();
}

// `node routes` takes the administration options of `ls` and `rm` and its own.
std::vector<FlagDoc> nodeDocs() {
  FlagSet fs("node");
  nodeRoutesFlags f;
  defineNodeRoutesFlags(fs, f);
  return fs.Docs();
}

std::vector<FlagDoc> desktopDocs() {
  FlagSet fs("desktop");
  desktop::defineFlags(fs);
  return fs.Docs();
}

}  // namespace tavrin::cli
