#include "cli/service_branch.h"

#include "platform/windows_service.h"
#include "service/config.h"
#include "service/service_handler.h"
#include "service/service_process.h"

namespace tavrin::cli {
namespace {

class WindowsServiceBranch : public ServiceBranch {
 public:
  Status Prepare() override {
    auto log = service::prepareServiceProcess("windows");
    if (!log) return Fail(log.error());
    // The standard streams hold their own descriptors of the file from here on.
    return platform::sendStdStreamsTo(log->get());
  }

  Status Run(const service::RunFunc& run) override {
    platform::EventLogSource source(service::kServiceName);
    service::EventFunc event;
    if (source.opened()) {
      event = [&source](service::EventType type, const std::string& text) {
        source.Write(type == service::EventType::Error, text);
      };
    }
    return platform::runServiceDispatcher(service::kServiceName, [&](platform::ServiceIO& io) {
      return service::executeService(io, run, event);
    });
  }
};

}  // namespace

std::unique_ptr<ServiceBranch> serviceBranch() {
  // A failed query counts as a console: the daemon then runs in the foreground as asked.
  auto service = platform::runningAsWindowsService();
  if (!service || !*service) return nullptr;
  return std::make_unique<WindowsServiceBranch>();
}

}  // namespace tavrin::cli
