// Semantic Versioning 2.0.0 texts with a leading "v", as release metadata carries them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tavrin::client {

// The trimmed text with a "v" put in front when missing, and whether it is a valid version:
// vMAJOR[.MINOR[.PATCH[-PRERELEASE][+BUILD]]], numbers without leading zeros; the shorthand
// forms mean .0 for the missing parts.
std::pair<std::string, bool> normalizedSemver(std::string_view text);

// Precedence of two valid normalised versions: negative, zero or positive. Build metadata
// is ignored; a pre-release sorts before its release.
int CompareSemver(std::string_view a, std::string_view b);

}  // namespace tavrin::client
