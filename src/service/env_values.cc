/*
 * Reads values from the service environment strictly, turning anything malformed into the unset
 * value: an empty string for SIDs and 0 for numbers.
 */
#include "service/env_values.h"

#include <charconv>

#include "base/strings.h"

namespace tavrin::service {

// Walks the dash-separated parts in order. "S-1-5-32" has four parts and passes. "S-1-5" has only
// three and fails. "S-1--5" fails on its empty part, and "s-1-5-32" fails on the lowercase first
// part.
bool ValidSID(std::string_view text) {
  size_t parts = 0;
  for (;;) {
    size_t dash = text.find('-');
    std::string_view part = text.substr(0, dash);
    if (parts == 0) {
      if (part != "S") return false;
    } else if (parts == 1) {
      if (part != "1") return false;
    } else if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    ++parts;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return parts >= 4;
}

std::string sidOrEmpty(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  return ValidSID(trimmed) ? std::string(trimmed) : std::string();
}

int64_t atoiOrZero(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // std::from_chars does not accept a leading '+', so it is removed here. A second sign, as in
  // "+-5", still fails to parse.
  if (trimmed.starts_with('+')) trimmed.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // Overflow, trailing text ("12abc") and negative values all read as 0, the same as an empty
  // value.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || value < 0) return 0;
  return value;
}

}  // namespace tavrin::service
