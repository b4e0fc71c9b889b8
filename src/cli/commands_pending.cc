// Commands whose implementation is not part of this build: they say so and fail.
#include <cstdio>

#include "cli/commands.h"

namespace tavrin::cli {
namespace {

int NotInThisBuild(const char* command) {
  std::fprintf(stderr, "Error: the %s command is not available in this build\n", command);
  return 1;
}

}  // namespace

int cmdDesktop(const Args&) { return NotInThisBuild("desktop"); }

}  // namespace tavrin::cli
