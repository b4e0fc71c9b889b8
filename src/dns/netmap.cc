/*
 * Holds the mesh name tables, from fully qualified name to address and back, together with the
 * answers BuildAnswers prepares, all under one shared mutex. Update rebuilds everything from the
 * whole map outside the lock and swaps it in. Change edits the tables and answers in place for a
 * delta, and refuses once any name or address was claimed twice. Every change bumps version_, and
 * Snapshot uses it to copy the tables into read-only shared copies once per version, so readers of
 * a View never hold the lock.
 */
#include "dns/netmap.h"

#include <mutex>
#include <set>

#include "base/log.h"
#include "base/netip.h"
#include "base/strings.h"
#include "dns/names.h"

namespace tavrin::dns {

NetMap::NetMap(std::vector<std::string> upstreams, std::string domain)
    : upstreams_(std::move(upstreams)), domain_(normalizeDomain(domain)) {
  // Answers for an empty map, so Answer works before the first Update.
  answers_ = *BuildAnswers(domain_, {}, {});
}

size_t NetMap::Answer(std::span<const uint8_t> query, std::span<uint8_t> out) const {
  std::shared_lock lock(mu_);
  return AnswerQuery(query, answers_, out);
}

NetMap::View NetMap::Snapshot() const {
  // Snapshots hold mu_ only shared, so viewMu_ is what keeps two callers from writing the cached
  // copies at the same time.
  std::lock_guard views(viewMu_);
  std::shared_lock lock(mu_);
  // viewVersion_ starts at UINT64_MAX, so the first call copies the tables even though version_ is
  // still 0.
  if (viewVersion_ != version_) {
    viewForward_ = std::make_shared<const NameTable>(forward_);
    viewReverse_ = std::make_shared<const NameTable>(reverse_);
    viewVersion_ = version_;
  }
  return View{domain_, viewForward_, viewReverse_, upstreams_};
}

void NetMap::Update(const std::vector<NodeEntry>& entries) {
  std::string domain;
  {
    std::shared_lock lock(mu_);
    domain = normalizeDomain(domain_);
  }
  // Built before the lock is taken, so queries go on being answered meanwhile.
  NameTable forward, reverse;
  bool contested = false;
  for (const auto& entry : entries) {
    const auto claim = claimOf(entry, domain);
    if (!claim) continue;
    const auto& [name, ip] = *claim;
    // A repeated name keeps its first address; it is logged only when the addresses differ, but
    // either way the map counts as contested.
    if (const auto it = forward.find(name); it != forward.end()) {
      if (it->second != ip) {
        log::Printf("[magicdns] %s is already %s; ignoring a second claim from %s", name, it->second, ip);
      }
      contested = true;
      continue;
    }
    forward[name] = ip;
    // When an address already has a name, the reverse entry is overwritten: for a.→X then b.→X,
    // both names stay in forward, X maps to b., and contested is set.
    contested |= !reverse.emplace(ip, name).second;
    reverse[ip] = name;
  }
  MeshAnswers answers = *BuildAnswers(domain, forward, reverse);
  // Swapped, so the tables of the last map are freed after the lock is gone.
  std::unique_lock lock(mu_);
  domain_ = std::move(domain);
  forward_.swap(forward);
  reverse_.swap(reverse);
  std::swap(answers_, answers);
  // While this is set, every Change returns false until an Update finds no duplicates.
  contested_ = contested;
  ++version_;
}

bool NetMap::Change(const std::vector<NodeEntry>& removed, const std::vector<NodeEntry>& added) {
  std::unique_lock lock(mu_);
  // Which of several claims wins depends on the order of the whole map.
  if (contested_) return false;
  std::vector<std::pair<std::string, std::string>> gone, fresh;
  for (const auto& entry : removed) {
    if (auto claim = claimOf(entry, domain_)) gone.push_back(std::move(*claim));
  }
  for (const auto& entry : added) {
    if (auto claim = claimOf(entry, domain_)) fresh.push_back(std::move(*claim));
  }
  // Checked before anything changes: every new claim must be on a free name and address.
  std::set<std::string> names, ips;
  for (const auto& [name, ip] : gone) {
    names.insert(name);
    ips.insert(ip);
  }
  std::set<std::string> claimedNames, claimedIPs;
  for (const auto& [name, ip] : fresh) {
    // A new claim may take a name or address that is already in use only when a removed entry
    // frees it.
    if ((forward_.contains(name) && !names.contains(name)) || (reverse_.contains(ip) && !ips.contains(ip))) return false;
    // Two added entries on the same name or address are refused as well; since nothing has changed
    // yet, a false return leaves the tables as they were.
    if (!claimedNames.insert(name).second || !claimedIPs.insert(ip).second) return false;
  }
  // Removals come before additions, so a name moving to another address is freed and then claimed
  // again.
  for (const auto& [name, ip] : gone) {
    forward_.erase(name);
    reverse_.erase(ip);
    RemoveAnswers(answers_, name, ip);
  }
  for (const auto& [name, ip] : fresh) {
    forward_.emplace(name, ip);
    reverse_.emplace(ip, name);
    AddForwardAnswer(answers_, name, ip);
    AddReverseAnswer(answers_, ip, name);
  }
  // The next Snapshot sees the new version and copies the tables again.
  ++version_;
  return true;
}

std::optional<std::pair<std::string, std::string>> NetMap::claimOf(const NodeEntry& entry,
                                                                   const std::string& domain) {
  const auto addr = netip::Addr::Parse(TrimSpace(entry.IP));
  if (!addr) return std::nullopt;
  std::string name = meshFQDN(entry.Name, domain);
  if (name.empty()) return std::nullopt;
  return std::pair{std::move(name), addr->Unmap().String()};
}

}  // namespace tavrin::dns
