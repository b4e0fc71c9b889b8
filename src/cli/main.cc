#include "cli/commands.h"
#include "platform/broken_pipe.h"

int main(int argc, char** argv) {
  tavrin::platform::IgnoreBrokenPipe();
  return tavrin::cli::Main(tavrin::cli::Args(argv + (argc > 0 ? 1 : 0), argv + argc));
}
