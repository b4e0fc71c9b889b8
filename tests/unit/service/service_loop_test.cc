/*
 * Tests serviceLoop, which runs a daemon function with a cancellable Context while reading
 * ServiceCommands from a CommandChannel and reporting each ServiceState through a callback. Stop
 * cancels the context, Interrogate repeats the current state, and the loop reports Stopped once
 * the daemon returns. A daemon that returns before being asked to stop is an error. FakeDaemon and
 * LoopRun let each test drive both sides from the test thread.
 */
#include "service/service_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::service {
namespace {

// A daemon that runs until cancelled (then returns `onCancel`), unless told to end by itself.
struct FakeDaemon {
  Status onCancel;
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  bool endNow = false;
  Status endResult;

  RunFunc Run() {
    return [this](const Context& ctx) -> Status {
      for (;;) {
        // Polls cancellation every 5 ms so that it also notices EndBy; WaitFor returning true
        // means the context was cancelled.
        if (ctx.WaitFor(std::chrono::milliseconds(5))) {
          cancelled = true;
          return onCancel;
        }
        std::lock_guard lock(mu);
        if (endNow) return endResult;
      }
    };
  }
  void EndBy(Status result) {
    std::lock_guard lock(mu);
    endResult = std::move(result);
    endNow = true;
  }
};

// Runs the loop on its own thread, as the handler thread would.
struct LoopRun {
  CommandChannel commands;
  std::mutex mu;
  std::vector<ServiceState> reports;
  Status result;
  std::thread thread;

  // The loop runs on its own thread and appends reports under mu, so Reports can read them while
  // it runs; Finish joins first, after which the lock is not needed.
  explicit LoopRun(RunFunc run) {
    thread = std::thread([this, run] {
      result = serviceLoop(run, commands, [this](ServiceState s) {
        std::lock_guard lock(mu);
        reports.push_back(s);
      });
    });
  }
  std::vector<ServiceState> Finish() {
    thread.join();
    return reports;
  }
  std::vector<ServiceState> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
};

using S = ServiceState;

TEST(ServiceLoop, StopCancelsTheDaemon) {
  FakeDaemon daemon;
  LoopRun loop(daemon.Run());
  ASSERT_TRUE(loop.commands.Send(ServiceCommand::Stop));
  EXPECT_EQ(loop.Finish(), (std::vector<S>{S::Running, S::Stopping, S::Stopped}));
  EXPECT_TRUE(daemon.cancelled);
  EXPECT_TRUE(loop.result);
}

TEST(ServiceLoop, SecondStopIsIgnoredAndInterrogateRepeatsTheState) {
  FakeDaemon daemon;
  std::atomic<bool> release{false};
  // The daemon takes its time to stop, so the later commands reach a stopping service.
  LoopRun loop([&](const Context& ctx) -> Status {
    ctx.Wait();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Fail(std::string("teardown failed"));
  });
  // Interrogate before Stop repeats Running. The second Stop and the later Interrogate arrive
  // while release still holds the daemon, so the Stop is ignored and the Interrogate repeats
  // Stopping. Command 7 is unknown and produces no report.
  ASSERT_TRUE(loop.commands.Send(ServiceCommand::Interrogate));
  ASSERT_TRUE(loop.commands.Send(ServiceCommand::Stop));
  ASSERT_TRUE(loop.commands.Send(ServiceCommand::Stop));
  ASSERT_TRUE(loop.commands.Send(ServiceCommand::Interrogate));
  ASSERT_TRUE(loop.commands.Send(static_cast<ServiceCommand>(7)));
  EXPECT_EQ(loop.Reports(), (std::vector<S>{S::Running, S::Running, S::Stopping, S::Stopping}));
  release = true;
  EXPECT_EQ(loop.Finish(), (std::vector<S>{S::Running, S::Running, S::Stopping, S::Stopping, S::Stopped}));
  // After a Stop, the daemon's own error is what the loop returns.
  ASSERT_FALSE(loop.result);
  EXPECT_EQ(loop.result.error().message(), "teardown failed");
}

TEST(ServiceLoop, DaemonEndingUnaskedIsAnError) {
  struct Case {
    const char* name;
    Status ended;
    std::string error;
  } cases[] = {
      {"without error", {}, "the daemon exited without being asked to stop"},
      {"with its own error", Fail(std::string("registration refused")), "registration refused"},
  };
  for (auto& c : cases) {
    FakeDaemon daemon;
    LoopRun loop(daemon.Run());
    // Ending with no error still yields the fixed message, while ending with an error passes that
    // error through unchanged.
    daemon.EndBy(c.ended);
    EXPECT_EQ(loop.Finish(), (std::vector<S>{S::Running, S::Stopping, S::Stopped})) << c.name;
    ASSERT_FALSE(loop.result) << c.name;
    EXPECT_EQ(loop.result.error().message(), c.error) << c.name;
    // Once the loop has finished, a late request is dropped instead of blocking its reader.
    EXPECT_FALSE(loop.commands.Send(ServiceCommand::Stop)) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::service
