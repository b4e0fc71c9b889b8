// The one thing a node reads from its membership token: when it expires.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tavrin::relay {

// "v1.<opaque>.<unix seconds>.<opaque>": the expiry of a token of that form, else none.
std::optional<std::chrono::system_clock::time_point> MembershipTokenExpiry(std::string_view token);

}  // namespace tavrin::relay
