/*
 * Reads one environment variable, treating unset, empty and all-white-space values alike as
 * absent.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/strings.h"

namespace tavrin {

std::string envDefault(const std::string& name, const std::string& fallback) {
  const char* raw = std::getenv(name.c_str());
  std::string_view value = raw ? TrimSpace(raw) : std::string_view();
  return value.empty() ? fallback : std::string(value);
}

}  // namespace tavrin
