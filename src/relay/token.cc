#include "relay/token.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace tavrin::relay {

std::optional<std::chrono::system_clock::time_point> MembershipTokenExpiry(std::string_view token) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    fields.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields.size() != 4 || fields[0] != "v1") return std::nullopt;
  std::string_view text = fields[2];
  // A leading "+" is valid for a signed decimal, which from_chars does not accept by itself.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The clock counts finer than seconds; an expiry beyond its range is as far as it reaches.
  using Clock = std::chrono::system_clock;
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (seconds >= kLimit) return Clock::time_point::max();
  if (seconds <= -kLimit) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace tavrin::relay
