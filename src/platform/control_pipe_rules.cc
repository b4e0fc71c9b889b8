#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "platform/control_socket.h"

namespace tavrin::platform {

std::string ControlPipeSDDL(const std::optional<std::string>& extraSID) {
  // Protected, so nothing inherited from the pipe namespace widens it.
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  if (extraSID) sddl += "(A;;GRGW;;;" + *extraSID + ")";
  return sddl;
}

std::string UapiPipePath(std::string_view ifname) {
  return R"(\\.\pipe\ProtectedPrefix\Administrators\WireGuard\)" + std::string(ifname);
}

std::string UapiPipeSDDL() { return ControlPipeSDDL(std::nullopt); }

std::optional<std::string> OwnerCallerSID(std::optional<std::string_view> configured,
                                          const std::function<bool(const std::string&)>& validSID) {
  if (!configured) return std::nullopt;
  std::string sid(TrimSpace(*configured));
  // The text lands inside the SDDL, where ")(A;;GA;;;WD" would add an entry: SIDs and their
  // SDDL aliases use letters, digits and dashes only, whatever the system's parser tolerates.
  bool plain = std::ranges::all_of(sid, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
  if (sid.empty() || !plain || !validSID(sid)) return std::nullopt;
  return sid;
}

std::string CallerIdentity(const std::string& userSID, const std::vector<TokenGroup>& groups) {
  if (userSID == kLocalSystemSID) return userSID;
  for (const TokenGroup& g : groups) {
    bool counts = (g.attributes & kGroupEnabled) != 0 && (g.attributes & kGroupUseForDenyOnly) == 0;
    if (counts && g.sid == kAdministratorsSID) return std::string(kAdministratorsSID);
  }
  return userSID;
}

}  // namespace tavrin::platform
