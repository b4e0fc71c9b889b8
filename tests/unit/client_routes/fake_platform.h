// A Platform that records subnet-route calls and fails the prefixes it is told to.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/platform.h"

namespace tavrin::client {

// Only the two subnet-route methods are expected to be called: each call is appended to calls, and
// it fails when its prefix text is in failAdd or failRemove.
class FakePlatform : public platform::Platform {
 public:
  std::vector<std::string> calls;  // "add 10.1.0.0/16 tav0"
  // Entries are compared with netip::Prefix::String(), so they must be written in that canonical
  // form.
  std::set<std::string> failAdd, failRemove;

  Status AddSubnetRoute(const netip::Prefix& p, const std::string& iface) override {
    return record("add", p, iface, failAdd);
  }
  Status RemoveSubnetRoute(const netip::Prefix& p, const std::string& iface) override {
    return record("remove", p, iface, failRemove);
  }

  // The remaining Platform methods append "unexpected" and fail, so any stray use shows up in
  // calls.
  Status AddRoute(const netip::Prefix&, const std::string&) override { return unexpected(); }
  Status RemoveRoute(const netip::Prefix&, const std::string&) override { return unexpected(); }
  Status CleanupDNS(const std::string&, const std::string&) override { return unexpected(); }
  Status ConfigureDNS(const std::string&, const netip::Addr&, const std::string&) override { return unexpected(); }
  Status ConfigureTUN(const std::string&, const netip::Addr&, int) override { return unexpected(); }
  Status DisableSubnetRouter(const std::string&, const std::vector<netip::Prefix>&) override { return unexpected(); }
  Status EnableSubnetRouter(const std::string&, const std::vector<netip::Prefix>&, bool) override {
    return unexpected();
  }
  bool SupportsSubnetRouting() const override { return true; }

 private:
  Status record(const char* op, const netip::Prefix& p, const std::string& iface, const std::set<std::string>& fail) {
    calls.push_back(Format("%s %s %s", op, p.String(), iface));
    if (fail.contains(p.String())) return Fail(Format("ip: %s %s refused", op, p.String()));
    return {};
  }
  Status unexpected() {
    calls.push_back("unexpected");
    return Fail("unexpected call");
  }
};

}  // namespace tavrin::client
