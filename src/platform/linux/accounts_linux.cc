/*
 * Looks up a user, by name or else by a numeric uid, to get its uid and gid through the reentrant
 * passwd calls, and reports whether the effective uid is 0.
 */
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "base/format.h"
#include "platform/accounts.h"

namespace tavrin::platform {

Result<Account> LookupAccount(std::string_view name) {
  std::string text(name);
  // The passwd strings live in this fixed 16 KiB buffer; a record that needs more makes the lookup
  // fail.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    uid_t uid = 0;
    // The numeric fallback needs the whole text to parse as an unsigned decimal: "1000" finds uid
    // 1000, while "1000x" or "-1" is rejected.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || end != text.data() + text.size() ||
        ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return Fail(Format("unknown user %q", text));
    }
  }
  return Account{static_cast<int64_t>(found->pw_uid), static_cast<int64_t>(found->pw_gid)};
}

bool ProcessElevated() { return ::geteuid() == 0; }

}  // namespace tavrin::platform
