// Who may use the local API: the accounts admitted, and the caller record every connection
// carries from the moment it is accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::localapi {

// The account the service installs the daemon for: TAVRIN_CONTROL_UID / _GID (-1 when unset)
// on Linux, TAVRIN_CONTROL_SID (empty when unset) on Windows.
struct SocketOwner {
  int64_t uid = -1;
  int64_t gid = -1;
  std::string sid;
  bool set() const { return uid > 0 || !sid.empty(); }
};

// Reads the owner through getenv; a UID is kept only when it is a decimal number above 0,
// and the GID is read only then. The SID is kept with surrounding white space removed.
SocketOwner ParseSocketOwner(const std::function<std::optional<std::string>(std::string_view)>& getenv);
SocketOwner ConfiguredSocketOwner();

// Callers are named by the platform's account identity: the decimal uid on Linux, the SID
// string on Windows. Group membership never admits.

// uid 0 and the configured account.
std::set<std::string> AllowedUIDs(const SocketOwner& owner);
// LocalSystem, the enabled-Administrators identity and the configured SID when validSID
// accepts it.
std::set<std::string> AllowedSIDs(const SocketOwner& owner, const std::function<bool(const std::string&)>& validSID);

// The caller of one connection, taken from the system, never from what the client sends.
struct Caller {
  std::optional<std::string> id;
  Error err;  // why id is missing
};

// No error when caller is admitted.
Status Authorize(const Caller* caller, const std::set<std::string>& allowed);

}  // namespace tavrin::localapi
