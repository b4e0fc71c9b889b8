/*
 * Entry point of the CLI: it sets process-wide platform behaviour, then passes every argument
 * after the program name to Main.
 */
#include "cli/commands.h"
#include "platform/broken_pipe.h"
#include "platform/malloc_arenas.h"

int main(int argc, char** argv) {
  tavrin::platform::IgnoreBrokenPipe();
  tavrin::platform::LimitMallocArenas();
  // When argc is 0 the range is argv..argv, so Main gets no arguments instead of starting past the
  // end.
  return tavrin::cli::Main(tavrin::cli::Args(argv + (argc > 0 ? 1 : 0), argv + argc));
}
