// `tavrin install` against a scratch root: service_scratch_install ROOT SYSTEMCTL [install options]
// writes ROOT/etc/systemd/system/tavrin.service and ROOT/etc/tavrin/client.env and drives the
// given stand-in for systemctl, so a test can run the unit's command line by hand.
#include <iostream>

#include "cli/install.h"
#include "service/systemd_host.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: service_scratch_install ROOT SYSTEMCTL [install options]\n";
    return 2;
  }
  tavrin::service::SystemdLayout layout;
  layout.unitPath = std::string(argv[1]) + "/etc/systemd/system/tavrin.service";
  layout.authKeyFile = std::string(argv[1]) + "/etc/tavrin/client.env";
  layout.systemctl = argv[2];
  auto host = tavrin::service::NewSystemdHost(layout);
  return tavrin::cli::runInstall(tavrin::cli::Args(argv + 3, argv + argc), *host, std::cout, std::cerr);
}
