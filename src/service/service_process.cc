/*
 * Prepares a process that runs as the service. It first fills in any state directory or socket
 * path that the environment leaves unset or empty, and only then opens the log in that state
 * directory. Because of this order, the log path always sees the final TAVRIN_STATE_DIR.
 */
#include "service/service_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "service/config.h"
#include "service/service_log.h"

namespace tavrin::service {
namespace {

Status fillEnv(const char* name, const std::string& fallback) {
  const char* current = std::getenv(name);
  // A set, non-empty value from the service environment wins, and an empty one counts as unset.
  if (current != nullptr && *current != '\0') return {};
#ifdef _WIN32
  int failed = _putenv_s(name, fallback.c_str());
#else
  // Overwriting is safe here because this line is reached only when the variable is missing or
  // empty.
  int failed = setenv(name, fallback.c_str(), 1);
#endif
  if (failed != 0) return Fail(Format("set %s: %s", name, std::strerror(errno)));
  return {};
}

}  // namespace

Result<platform::FilePtr> prepareServiceProcess(const std::string& system) {
  if (auto ok = fillEnv("TAVRIN_STATE_DIR", DefaultStateDir(system)); !ok) return Fail(ok.error());
  if (auto ok = fillEnv("TAVRIN_SOCKET_PATH", DefaultSocketPath(system)); !ok) return Fail(ok.error());
  // Reads the variable back instead of using the default, so a state directory set in the service
  // environment also decides where the log goes.
  auto file = openServiceLog(serviceLogPath(std::getenv("TAVRIN_STATE_DIR"), system));
  if (!file) return Fail(file.error());
  // Only switched on once the log has opened, so a failed start leaves the log settings as they
  // were.
  log::SetUTC(true);
  return file;
}

}  // namespace tavrin::service
