// MagicDNS for bench/magicdns.sh: serves the names of a hosts file ("ADDRESS NAME" lines, the
// file dnsmasq reads beside it) on LISTEN until killed.
//   magicdns_serve LISTEN HOSTS_FILE
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/magicdns.h"
#include "dns/names.h"

int main(int argc, char** argv) {
  using namespace tavrin::dns;
  if (argc != 3) {
    std::fprintf(stderr, "usage: magicdns_serve LISTEN HOSTS_FILE\n");
    return 2;
  }
  std::ifstream hosts(argv[2]);
  std::vector<NodeEntry> entries;
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream fields(line);
    std::string ip, name;
    if (fields >> ip >> name) entries.push_back({name, ip});
  }
  MagicDNS dns(argv[1], std::make_shared<NetMap>(std::vector<std::string>{}, std::string(kDefaultDomain)));
  dns.UpdateNetMap(entries);
  // Serves on this thread until killed; the bench asks with dig until it answers.
  auto served = dns.Start();
  if (!served) std::fprintf(stderr, "%s\n", served.error().message().c_str());
  return 1;
}
