#include "dns/netmap.h"

#include <mutex>

#include "base/log.h"
#include "base/netip.h"
#include "base/strings.h"
#include "dns/names.h"

namespace tavrin::dns {

NetMap::NetMap(std::vector<std::string> upstreams, std::string domain)
    : forward_(std::make_shared<NameTable>()),
      reverse_(std::make_shared<NameTable>()),
      upstreams_(std::move(upstreams)),
      domain_(normalizeDomain(domain)) {}

NetMap::View NetMap::Snapshot() const {
  std::shared_lock lock(mu_);
  return View{domain_, forward_, reverse_, upstreams_};
}

void NetMap::Update(const std::vector<NodeEntry>& entries) {
  std::unique_lock lock(mu_);
  auto forward = std::make_shared<NameTable>();
  auto reverse = std::make_shared<NameTable>();
  domain_ = normalizeDomain(domain_);
  for (const auto& entry : entries) {
    const auto addr = netip::Addr::Parse(TrimSpace(entry.IP));
    if (!addr) continue;
    const std::string name = meshFQDN(entry.Name, domain_);
    if (name.empty()) continue;
    const std::string ip = addr->Unmap().String();
    if (const auto it = forward->find(name); it != forward->end()) {
      if (it->second != ip) {
        log::Printf("[magicdns] %s is already %s; ignoring a second claim from %s", name, it->second, ip);
      }
      continue;
    }
    (*forward)[name] = ip;
    (*reverse)[ip] = name;
  }
  forward_ = std::move(forward);
  reverse_ = std::move(reverse);
}

}  // namespace tavrin::dns
