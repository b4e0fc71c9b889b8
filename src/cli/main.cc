#include "cli/commands.h"

int main(int argc, char** argv) {
  return tavrin::cli::Main(tavrin::cli::Args(argv + (argc > 0 ? 1 : 0), argv + argc));
}
