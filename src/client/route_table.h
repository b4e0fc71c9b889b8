// The accepted subnet routes installed on the host, with the peer that carries each and the
// latest failure of every route that could not be installed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/routes_plan.h"
#include "platform/platform.h"

namespace tavrin::client {

class routeTable {
 public:
  explicit routeTable(platform::Platform& plat) : plat_(plat) {}

  // Brings the host in line with desired on iface; failures are logged and kept for the report,
  // and a failed route is tried again on the next call.
  void Reconcile(const std::string& iface, const std::vector<acceptedRoute>& desired);
  // Removes everything installed; the adapter name is kept.
  void Clear();
  // The installed routes, by address.
  std::vector<acceptedRoute> Installed() const;
  // The latest installation error of prefix, empty when there is none.
  std::string Failure(const netip::Prefix& prefix) const;

 private:
  platform::Platform& plat_;
  // Held across the host calls so that reconciliations never interleave.
  mutable Mutex mu_;
  std::string iface_ GUARDED_BY(mu_);
  std::map<netip::Prefix, acceptedRoute> installed_ GUARDED_BY(mu_);
  std::map<netip::Prefix, std::string> failed_ GUARDED_BY(mu_);
};

}  // namespace tavrin::client
