/*
 * Tests executeService, which drives a service through a platform::ServiceIO. It reports states
 * through io.report and pulls dispatcher requests through io.nextRequest until io.endRequests
 * closes the stream. It runs the daemon function and writes start and stop events through an
 * optional callback. The fake plays the dispatcher, with one mutex and condition variable guarding
 * its request queue and its recorded reports and events.
 */
#include "service/service_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavrin::service {
namespace {

using platform::ServiceRequest;

// The dispatcher's side: requests queued by the test, reports and events recorded.
struct FakeManager {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ServiceRequest> requests;
  bool ended = false;
  std::vector<std::pair<uint32_t, uint32_t>> reports;  // state, wait hint
  std::vector<std::string> events;
  platform::ServiceIO io;

  FakeManager() {
    io.report = [this](uint32_t state, uint32_t hint) {
      std::lock_guard lock(mu);
      reports.emplace_back(state, hint);
      cv.notify_all();
    };
    // Blocks until a request is queued or the stream has ended. Once ended it returns nullopt even
    // if requests remain, which is how the handler learns no more will come.
    io.nextRequest = [this]() -> std::optional<ServiceRequest> {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended || !requests.empty(); });
      if (ended) return std::nullopt;
      auto r = requests.front();
      requests.pop_front();
      return r;
    };
    io.endRequests = [this] {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    };
  }
  void Request(ServiceRequest r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    cv.notify_all();
  }
  // Lets the test wait until the handler has made a given number of reports, so requests are sent
  // only once the service is running.
  void WaitForReports(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reports.size() >= n; });
  }
  EventFunc Events() {
    return [this](EventType type, const std::string& text) {
      std::lock_guard lock(mu);
      events.push_back((type == EventType::Error ? "error: " : "info: ") + text);
    };
  }
};

// Expected (state, wait hint) pairs: starting and stopping carry a wait hint, running carries
// none.
constexpr std::pair<uint32_t, uint32_t> kStarting{platform::kServiceStartPending, 10000};
constexpr std::pair<uint32_t, uint32_t> kRunning{platform::kServiceRunning, 0};
constexpr std::pair<uint32_t, uint32_t> kStopping{platform::kServiceStopPending, 30000};

TEST(ExecuteService, ShutdownStopsCleanly) {
  FakeManager m;
  uint32_t code = 99;
  std::thread handler([&] {
    code = executeService(m.io, [](const Context& ctx) -> Status {
      ctx.Wait();
      return {};
    }, m.Events());
  });
  m.WaitForReports(2);
  // Other is ignored without a report, while Interrogate repeats the current state and gives the
  // second kRunning. Waiting for three reports keeps Shutdown from overtaking them.
  m.Request(ServiceRequest::Other);
  m.Request(ServiceRequest::Interrogate);
  m.WaitForReports(3);
  m.Request(ServiceRequest::Shutdown);
  handler.join();
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(m.reports, (std::vector<std::pair<uint32_t, uint32_t>>{kStarting, kRunning, kRunning, kStopping}));
  EXPECT_EQ(m.events, (std::vector<std::string>{"info: tavrin service starting", "info: tavrin service stopped"}));
}

TEST(ExecuteService, UnaskedEndIsServiceSpecificError) {
  FakeManager m;
  // The daemon returns at once without any request, so the handler returns exit code 1 after
  // reporting stopping and writes an error event naming the unasked exit.
  uint32_t code = executeService(m.io, [](const Context&) -> Status { return {}; }, m.Events());
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(m.reports, (std::vector<std::pair<uint32_t, uint32_t>>{kStarting, kRunning, kStopping}));
  EXPECT_EQ(m.events, (std::vector<std::string>{
                          "info: tavrin service starting",
                          "error: tavrin service stopped: the daemon exited without being asked to stop"}));
  // Without an event source nothing is written, and the outcome is the same.
  FakeManager quiet;
  EXPECT_EQ(executeService(quiet.io, [](const Context&) -> Status { return {}; }, nullptr), 1u);
}

}  // namespace
}  // namespace tavrin::service
