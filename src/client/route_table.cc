/*
 * Keeps installed_ in line with the desired accepted routes under one mutex, calling the platform
 * to remove routes no longer wanted and then to add new ones. Why an add failed is kept in failed_
 * until it succeeds or the route is no longer desired. A route already installed only has its peer
 * details updated, without a host call. Clear removes every installed route from the adapter last
 * given to Reconcile, and Installed and Failure read the maps for the report.
 */
#include "client/route_table.h"

#include <algorithm>

#include "base/log.h"

namespace tavrin::client {

void routeTable::Reconcile(const std::string& iface, const std::vector<acceptedRoute>& desired) {
  MutexLock lock(mu_);
  iface_ = iface;
  std::map<netip::Prefix, acceptedRoute> want;
  // insert_or_assign keeps the last entry for a prefix listed twice.
  for (const auto& r : desired) want.insert_or_assign(r.Prefix, r);

  for (auto it = installed_.begin(); it != installed_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    // The entry is erased whether or not the host removal succeeded, so a failed removal is only
    // logged.
    if (auto st = plat_.RemoveSubnetRoute(it->first, iface); !st) {
      log::Printf("[routes] remove %s (was via %s): %v", it->first.String(), it->second.PeerName, st.error());
    }
    it = installed_.erase(it);
  }

  for (const auto& [prefix, route] : want) {
    if (auto it = installed_.find(prefix); it != installed_.end()) {
      // Already on the host: only the carrying peer's details change, with no host call.
      it->second = route;
      continue;
    }
    if (auto st = plat_.AddSubnetRoute(prefix, iface); !st) {
      log::Printf("[routes] install %s via %s: %v", prefix.String(), route.PeerName, st.error());
      // The route stays out of installed_, so the next Reconcile tries to add it again.
      failed_[prefix] = st.error().message();
      continue;
    }
    // A successful add clears any earlier failure of the same prefix.
    failed_.erase(prefix);
    installed_.emplace(prefix, route);
    log::Printf("[routes] %s via %s (%s)", prefix.String(), route.PeerName, route.PeerIP);
  }

  // Failures of prefixes no longer desired are forgotten, so the report shows none for them.
  std::erase_if(failed_, [&](const auto& entry) { return !want.contains(entry.first); });
}

void routeTable::Clear() {
  MutexLock lock(mu_);
  for (const auto& [prefix, route] : installed_) {
    if (auto st = plat_.RemoveSubnetRoute(prefix, iface_); !st) {
      log::Printf("[routes] remove %s (was via %s): %v (continuing)", prefix.String(), route.PeerName, st.error());
    }
  }
  installed_.clear();
  failed_.clear();
}

std::vector<acceptedRoute> routeTable::Installed() const {
  MutexLock lock(mu_);
  std::vector<acceptedRoute> out;
  out.reserve(installed_.size());
  for (const auto& [prefix, route] : installed_) out.push_back(route);
  // The stable sort on address alone keeps entries of equal address but different length, such as
  // a /8 and a /16 on the same network, in the map's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const acceptedRoute& a, const acceptedRoute& b) { return a.Prefix.addr() < b.Prefix.addr(); });
  return out;
}

std::string routeTable::Failure(const netip::Prefix& prefix) const {
  MutexLock lock(mu_);
  auto it = failed_.find(prefix);
  return it == failed_.end() ? std::string() : it->second;
}

}  // namespace tavrin::client
