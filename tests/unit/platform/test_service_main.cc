// A service for the service-manager tests: test_service NAME run|fail|probe [LOG], or
// test_service up [OPTIONS], which stands for the daemon that `install` sets up and runs. "run"
// reports running until a stop request; "fail" ends at once with service-specific exit code 1;
// "probe" first does what the daemon's `up` does as a service, telling that it runs as one
// and sending its output to LOG, and runs if it could (exit code 4 if it was not told).
#include <cstdio>
#include <string>

#include "platform/windows_service.h"

using namespace tavrin::platform;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // An own-process service is dispatched whatever name it gives.
  const bool daemon = std::string(argv[1]) == "up";
  if (!daemon && argc < 3) return 2;
  const std::string mode = daemon ? "run" : argv[2];
  bool told = false;
  if (mode == "probe") {
    if (argc < 4) return 2;
    told = runningAsWindowsService().value_or(false);
    std::FILE* log = std::fopen(argv[3], "a");
    if (log == nullptr) return 2;
    if (auto sent = sendStdStreamsTo(log); !sent) {
      std::fprintf(log, "%s\n", sent.error().message().c_str());
      std::fclose(log);
      return 2;
    }
    std::fclose(log);
    std::printf("to standard output\n");
    std::fprintf(stderr, "to standard error\n");
  }
  auto st = runServiceDispatcher(argv[1], [&](ServiceIO& io) -> uint32_t {
    io.report(kServiceStartPending, 10000);
    if (mode == "fail") return 1;
    if (mode == "probe" && !told) return 4;
    io.report(kServiceRunning, 0);
    while (auto request = io.nextRequest()) {
      if (*request == ServiceRequest::Interrogate) io.report(kServiceRunning, 0);
      if (*request == ServiceRequest::Stop || *request == ServiceRequest::Shutdown) break;
    }
    io.report(kServiceStopPending, 30000);
    return 0;
  });
  return st ? 0 : 3;
}
