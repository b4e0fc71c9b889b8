// Local accounts, for handing the daemon's control socket to one user besides root.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavrin::platform {

struct Account {
  int64_t uid = 0;
  int64_t gid = 0;  // the account's primary group
};

// The account with this login name, or else with this decimal user id:
// "unknown user %q" when there is none.
Result<Account> LookupAccount(std::string_view name);

// Whether the process may change the system's services (root).
bool ProcessElevated();

}  // namespace tavrin::platform
