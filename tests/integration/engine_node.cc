// engine_node <ifname>: one Engine on a real TUN interface with the plain UDP binding, driven by
// line commands on standard input, one reply line each ("ok ..." or "error: ..."):
//   key <base64 private key>            port <listen port>
//   peer <base64 public key> <endpoint> <mesh address>   (collects one peer)
//   apply                               (ApplyNetmap with the collected peers)
//   policy none | policy <source prefix> (enforced: that source may reach anything)
//   stats                               status                     quit
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "engine/engine.h"

using namespace tavrin;

namespace {

std::string Run(engine::Engine& e, std::vector<engine::PeerConfig>& pending, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto result = [](const Status& st) { return st ? std::string("ok") : "error: " + st.error().message(); };
  if (cmd == "key") {
    std::string key;
    in >> key;
    auto hex = engine::KeyToHex(key);
    if (!hex) return "error: " + hex.error().message();
    return result(e.SetPrivateKey(*hex));
  }
  if (cmd == "port") {
    int port = 0;
    in >> port;
    return result(e.SetListenPort(port));
  }
  if (cmd == "peer") {
    std::string key, endpoint, addr;
    in >> key >> endpoint >> addr;
    auto ips = engine::PeerAllowedIPs(*netip::Prefix::Parse("100.64.0.0/10"), addr, {addr + "/32"});
    pending.push_back({key, endpoint, ips.allowed, 0});
    return "ok";
  }
  if (cmd == "apply") {
    auto st = e.ApplyNetmap(pending);
    pending.clear();
    return result(st);
  }
  if (cmd == "policy") {
    std::string src;
    in >> src;
    if (src == "none") {
      e.SetFilterPolicy({}, false);
      return "ok";
    }
    auto p = netip::Prefix::Parse(src);
    if (!p) return "error: " + p.error().message();
    std::vector<filter::FilterRule> rules{{{*p}, {*netip::Prefix::Parse("0.0.0.0/0")}, {{0, 65535}}}};
    e.SetFilterPolicy(rules, true);
    return "ok";
  }
  if (cmd == "stats") {
    auto s = e.FilterStats();
    return Format("ok passed=%d dropped=%d", s.passed, s.dropped);
  }
  if (cmd == "status") {
    auto peers = e.Status();
    if (!peers) return "error: " + peers.error().message();
    std::string out = "ok";
    for (const auto& p : *peers) {
      out += Format(" %s:handshake=%t,tx=%d,rx=%d", p.PublicKey, p.HasHandshake(), p.TxBytes, p.RxBytes);
    }
    return out;
  }
  return "error: unknown command " + Quote(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_node <ifname>\n");
    return 2;
  }
  auto eng = engine::NewEngine(argv[1], 1420, nullptr);
  if (!eng) {
    std::cout << "error: " << eng.error().message() << std::endl;
    return 1;
  }
  std::cout << "ok " << (*eng)->Name() << std::endl;
  std::vector<engine::PeerConfig> pending;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") std::cout << Run(**eng, pending, line) << std::endl;
  auto st = (*eng)->Close();
  std::cout << (st ? "ok" : "error: " + st.error().message()) << std::endl;
  return st ? 0 : 1;
}
