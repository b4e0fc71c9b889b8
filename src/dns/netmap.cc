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
      domain_(normalizeDomain(domain)),
      answers_(BuildAnswers(domain_, {}, {})) {}

std::shared_ptr<const MeshAnswers> NetMap::Answers() const {
  std::shared_lock lock(mu_);
  return answers_;
}

NetMap::View NetMap::Snapshot() const {
  std::shared_lock lock(mu_);
  return View{domain_, forward_, reverse_, upstreams_};
}

void NetMap::Update(const std::vector<NodeEntry>& entries) {
  std::string domain;
  {
    std::shared_lock lock(mu_);
    domain = normalizeDomain(domain_);
  }
  // Built before the lock is taken, so queries go on being answered meanwhile.
  auto forward = std::make_shared<NameTable>();
  auto reverse = std::make_shared<NameTable>();
  for (const auto& entry : entries) {
    const auto addr = netip::Addr::Parse(TrimSpace(entry.IP));
    if (!addr) continue;
    const std::string name = meshFQDN(entry.Name, domain);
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
  std::shared_ptr<const NameTable> oldForward = std::move(forward), oldReverse = std::move(reverse);
  std::shared_ptr<const MeshAnswers> oldAnswers = BuildAnswers(domain, *oldForward, *oldReverse);
  // Swapped, so the tables of the last map are freed after the lock is gone.
  std::unique_lock lock(mu_);
  domain_ = std::move(domain);
  forward_.swap(oldForward);
  reverse_.swap(oldReverse);
  answers_.swap(oldAnswers);
}

}  // namespace tavrin::dns
