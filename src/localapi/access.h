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

// The account the service installs the daemon for (TAVRIN_CONTROL_UID / _GID); -1 when unset.
struct SocketOwner {
  int64_t uid = -1;
  int64_t gid = -1;
  bool set() const { return uid > 0; }
};

// Reads the owner through getenv; a UID is kept only when it is a decimal number above 0,
// and the GID is read only then.
SocketOwner ParseSocketOwner(const std::function<std::optional<std::string>(std::string_view)>& getenv);
SocketOwner ConfiguredSocketOwner();

// uid 0 and the configured account. Group membership never admits.
std::set<uint32_t> AllowedCallers(const SocketOwner& owner);

// The caller of one connection, taken from the kernel, never from what the client sends.
struct Caller {
  std::optional<uint32_t> uid;
  Error err;  // why uid is missing
};

// No error when caller is admitted.
Status Authorize(const Caller* caller, const std::set<uint32_t>& allowed);

}  // namespace tavrin::localapi
