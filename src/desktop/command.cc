/*
 * Runs the desktop subcommand. It parses its flags, binds the loopback listener and prints the
 * panel origin, optionally opens a browser on it, then builds the handler with fresh secrets and
 * serves until the server stops.
 */
#include "desktop/command.h"

#include <cstdio>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "desktop/server.h"
#include "platform/open_url.h"

namespace tavrin::desktop {
namespace {

void printOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Flags defineFlags(FlagSet& fs) {
  // Defaults to a fixed loopback port. --no-open only suppresses the browser, not the printed URL.
  return {&fs.String("listen", "127.0.0.1:38524", "Local address for the desktop control panel"),
          &fs.Bool("no-open", false, "Do not open the browser automatically")};
}

Status openBrowser(const std::string& address) { return platform::OpenURL(address); }

int cmdDesktop(const std::vector<std::string>& args, DaemonApi api) {
  FlagSet fs("desktop");
  const Flags f = defineFlags(fs);
  std::string& listen = *f.listen;
  bool& noOpen = *f.noOpen;
  if (!fs.Parse(args)) return 2;

  auto server = listenDesktopLoopback(listen);
  if (!server) {
    std::fputs(Format("Error: cannot start desktop panel on %s: %v\n", listen, server.error()).c_str(), stderr);
    return 1;
  }
  const std::string origin = (*server)->Origin();
  printOut(Format("tavrin desktop panel: %s\n", origin));
  if (!noOpen) {
    // When the browser cannot be started, the URL is printed so the user can open it by hand.
    if (!openBrowser(origin)) printOut(Format("Open this URL in your browser: %s\n", origin));
  }
  auto handler = newDesktopHandler(origin, std::move(api));
  if (!handler) {
    log::Printf("%v", handler.error());
    return 1;
  }
  // Serve returns only when serving ends; its error is printed and the command still exits 0.
  auto served = (*server)->Serve(*handler);
  printOut(Format("Error: desktop panel stopped: %v\n", served.error()));
  (*server)->Close();
  return 0;
}

}  // namespace tavrin::desktop
