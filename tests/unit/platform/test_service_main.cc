// A service for the service-manager tests: test_service NAME run|fail. "run" reports running
// until a stop request; "fail" ends at once with service-specific exit code 1.
#include <string>

#include "platform/windows_service.h"

using namespace tavrin::platform;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  auto st = runServiceDispatcher(argv[1], [&](ServiceIO& io) -> uint32_t {
    io.report(kServiceStartPending, 10000);
    if (mode == "fail") return 1;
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
