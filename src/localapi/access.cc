/*
 * Decides which accounts may use the local API. It reads the configured owner from the environment
 * and builds the admitted identity sets, with root or LocalSystem and Administrators always in
 * them. It then checks one connection's caller against such a set.
 */
#include "localapi/access.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "platform/control_socket.h"

namespace tavrin::localapi {
namespace {

// A decimal id above 0 that an account can have (uid_t's -1 means "no change" to the kernel).
std::optional<int64_t> parseID(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Rejects 0, negatives and anything from 4294967295 up, so "1000" is kept and "4294967295" is
  // not.
  if (v <= 0 || v >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return v;
}

}  // namespace

SocketOwner ParseSocketOwner(const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  SocketOwner owner;
  // The SID is read whether or not a UID is set.
  if (auto sid = getenv("TAVRIN_CONTROL_SID")) owner.sid = std::string(TrimSpace(*sid));
  auto uid = parseID(getenv("TAVRIN_CONTROL_UID"));
  // Without a valid UID the GID is not read and both stay -1.
  if (!uid) return owner;
  owner.uid = *uid;
  // An invalid GID becomes -1 while the UID is kept.
  owner.gid = parseID(getenv("TAVRIN_CONTROL_GID")).value_or(-1);
  return owner;
}

SocketOwner ConfiguredSocketOwner() {
  return ParseSocketOwner([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::set<std::string> AllowedUIDs(const SocketOwner& owner) {
  std::set<std::string> allowed{"0"};
  // The uid > 0 test keeps an unset owner (-1) out of the set.
  if (owner.uid > 0) allowed.insert(std::to_string(owner.uid));
  return allowed;
}

std::set<std::string> AllowedSIDs(const SocketOwner& owner, const std::function<bool(const std::string&)>& validSID) {
  std::set<std::string> allowed{std::string(platform::kLocalSystemSID), std::string(platform::kAdministratorsSID)};
  // The configured SID is added only when OwnerCallerSID returns one.
  if (auto sid = platform::OwnerCallerSID(owner.sid, validSID)) allowed.insert(*sid);
  return allowed;
}

Status Authorize(const Caller* caller, const std::set<std::string>& allowed) {
  // A missing caller, a caller without an id and an id outside the set each fail; only a listed id
  // passes.
  if (caller == nullptr) return Fail(std::string("connection carries no peer credentials"));
  if (!caller->id) return Fail(Errorf("cannot identify caller: %w", caller->err));
  if (allowed.contains(*caller->id)) return {};
  return Fail(Errorf("account %s may not control the daemon", *caller->id));
}

}  // namespace tavrin::localapi
