/*
 * Produces what _docs writes and what completion asks the daemon for. ManualPage renders one
 * section per command-table entry, cmdGenerateDocs picks the manual page or a completion script by
 * name, and cmdPeerNames lists the peer names the bash and zsh scripts offer after ping.
 */
#include "cli/docs.h"

#include <cstdio>

#include "base/manpage.h"
#include "cli/api_client.h"
#include "cli/command_table.h"
#include "cli/list_views.h"

namespace tavrin::cli {

std::string ManualPage() {
  ManPage page;
  page.name = "tavrin";
  page.section = 1;
  page.version = TAVRIN_VERSION;
  page.summary = kProgramSummary;
  page.synopsis = "tavrin <command> [flags]";
  page.description =
      "tavrin joins this machine to a mesh network: `tavrin up` runs the daemon, which registers with the "
      "control plane and carries the mesh's traffic over WireGuard; the other commands ask the running daemon "
      "over its control socket, administer the mesh or install the daemon as a system service.\n"
      "\n"
      "Options take one or two dashes, as --name=value or --name value.";
  page.sectionsHeading = "COMMANDS";
  for (const Command& c : CommandTable()) {
    ManSection s;
    s.title = c.name;
    // For example, ping becomes "tavrin ping <hostname-or-ip>" and status becomes "tavrin status
    // [flags]"; an empty operands string adds nothing.
    s.synopsis = std::string("tavrin ") + c.name + (c.flags ? " [flags]" : "") +
                 (*c.operands ? std::string(" ") + c.operands : std::string());
    s.text = c.summary;
    if (c.flags) s.flags = c.flags();
    page.sections.push_back(std::move(s));
  }
  return RenderMan(page);
}

// Writes to the file named after the kind, else to standard output.
int cmdGenerateDocs(const Args& args) {
  const std::string what = args.empty() ? "" : args[0];
  std::string text;
  if (what == "man") {
    text = ManualPage();
  } else if (what == "bash") {
    text = BashCompletion();
  } else if (what == "zsh") {
    text = ZshCompletion();
  } else {
    std::fprintf(stderr, "Usage: tavrin _docs man|bash|zsh [FILE]\n");
    // An unknown or missing kind is a usage error with status 2.
    return 2;
  }
  const std::string path = args.size() > 1 ? args[1] : "";
  if (!WriteText(path, text)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

int cmdPeerNames(const Args&) {
  auto body = apiGet("/peers");
  // Any failure exits 1 with nothing on standard error, so completion simply offers no names.
  if (!body) return 1;
  auto peers = decodePeers(*body);
  if (!peers) return 1;
  for (const auto& p : *peers) std::printf("%s\n", p.Name.c_str());
  return 0;
}

}  // namespace tavrin::cli
