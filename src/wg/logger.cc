/*
 * Builds a Logger whose error and verbose sinks write prefixed lines; Silent sets neither, Verbose
 * sets both.
 */
#include "base/log.h"
#include "wg/device.h"

namespace tavrin::wg {

Logger NewLogger(LogLevel level, std::string prefix) {
  Logger l;
  auto write = [prefix](std::string_view line) { log::Write(prefix + std::string(line)); };
  if (level != LogLevel::Silent) l.error = write;
  if (level == LogLevel::Verbose) l.verbose = write;
  return l;
}

}  // namespace tavrin::wg
