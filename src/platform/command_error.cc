/*
 * Formats a failed child's error as the program, then its arguments joined by single blanks, then
 * the cause wrapped with %w so callers can still match it, then any output.
 */
#include "base/format.h"
#include "base/strings.h"
#include "platform/command.h"

namespace tavrin::platform {

Error CommandError(const std::string& prog, const std::vector<std::string>& args, const Error& cause,
                   std::string_view output) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  std::string_view trimmed = TrimSpace(output);
  // Output that is empty or only white space would add nothing, so the trailing field is left off.
  if (trimmed.empty()) return Errorf("%s %s: %w", prog, joined, cause);
  return Errorf("%s %s: %w: %s", prog, joined, cause, trimmed);
}

}  // namespace tavrin::platform
