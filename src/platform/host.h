// Facts about the host the portable code asks for instead of testing the platform itself.
#pragma once

#include <cstdlib>
#include <string>

#include "base/error.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tavrin::platform {

// "linux" or "windows", as the service configuration names systems.
inline std::string HostSystem() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// The local API's endpoint when TAVRIN_SOCKET_PATH is not set.
inline std::string DefaultSocketPath() {
#ifdef _WIN32
  return R"(\\.\pipe\ProtectedPrefix\Administrators\tavrin\control)";
#else
  return "/run/tavrin/tavrin.sock";
#endif
}

// The user's home directory.
inline Result<std::string> HomeDir() {
#ifdef _WIN32
  const char* name = "USERPROFILE";
  const char* missing = "%userprofile% is not defined";
#else
  const char* name = "HOME";
  const char* missing = "$HOME is not defined";
#endif
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return Fail(std::string(missing));
  return std::string(v);
}

// The machine's host name.
inline Result<std::string> Hostname() {
#ifdef _WIN32
  const char* v = std::getenv("COMPUTERNAME");
  if (v == nullptr || *v == '\0') return Fail(std::string("%computername% is not defined"));
  return std::string(v);
#else
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(std::string("gethostname failed"));
  return std::string(buf);
#endif
}

}  // namespace tavrin::platform
