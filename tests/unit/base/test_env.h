// Setting environment variables from tests on both POSIX and Windows.
#pragma once

#include <cstdlib>

namespace tavrin::test {

// value == nullptr removes the variable.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

}  // namespace tavrin::test
