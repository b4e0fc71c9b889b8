// A device whose TUN device or binding breaks: an error that does not pass fails the whole
// device and reaches its owner; a passing one is ridden out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/scripted_tun.h"
#include "wg/device.h"
#include "wg/os_error.h"

namespace tavrin::wg {
namespace {

using namespace std::chrono_literals;
using fakes::ReadScript;
using fakes::ScriptedTun;

class ScriptedBind : public Bind {
 public:
  explicit ScriptedBind(std::deque<Error> errors) : script(std::move(errors)) {}
  Result<BindOpenResult> Open(uint16_t) override {
    BindOpenResult r;
    r.port = 1;
    r.receivers.push_back([this](std::span<std::span<uint8_t>>, std::span<size_t>,
                                 std::span<EndpointPtr>) -> Result<size_t> {
      Error e = script.Next();
      return Fail(e ? e : ErrNetClosed);
    });
    return r;
  }
  Status Close() override {
    script.Close();
    return {};
  }
  Status SetMark(uint32_t) override { return {}; }
  Status Send(std::span<const std::span<const uint8_t>>, const Endpoint&) override { return {}; }
  Result<EndpointPtr> ParseEndpoint(std::string_view) override { return Fail(std::string("no endpoints")); }
  size_t BatchSize() override { return 1; }
  ReadScript script;
};

// What the failure handler was given.
class Reported {
 public:
  void Set(const Error& e) {
    std::lock_guard l(mu_);
    calls_++;
    err_ = e;
    cv_.notify_all();
  }
  std::optional<Error> Wait() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 5s, [&] { return calls_ > 0; })) return std::nullopt;
    return err_;
  }
  int calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  Error err_;
};

TEST(DeviceFailure, BrokenTunOrBindingFailsTheDeviceAndTellsTheOwner) {
  const Error badFd = OsError("tun read", EBADFD);
  const Error gone = Error("tun: device gone");
  const Error socketGone = OsError("recvmmsg", EBADF);
  struct Case {
    const char* name;
    bool onTun;  // else on the binding
    Error error;
    bool fails;
    bool handlerLate = false;  // set after the failure: it runs at once
  };
  const Case cases[] = {
      {"tun read error", true, badFd, true},
      {"tun gone", true, gone, true},
      {"tun closed under the device", true, ErrTunClosed, true},
      {"handler set after the failure", true, badFd, true, true},
      {"tun out of buffers", true, OsError("tun read", ENOBUFS), false},
      {"socket closed under the device", false, socketGone, true},
      {"port unreachable reported late", false, OsError("recvmmsg", ECONNREFUSED), false},
      {"interrupted receive", false, OsError("recvmmsg", EINTR), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tun = std::make_shared<ScriptedTun>(c.onTun ? std::deque<Error>{c.error} : std::deque<Error>{});
    auto bind = std::make_shared<ScriptedBind>(c.onTun ? std::deque<Error>{} : std::deque<Error>{c.error});
    auto dev = Device::Create(tun, bind, Logger{});
    Reported reported;
    auto handler = [&](const Error& e) { reported.Set(e); };
    if (!c.handlerLate) dev->SetFailureHandler(handler);
    ASSERT_TRUE(dev->Up());
    ReadScript& side = c.onTun ? tun->script : bind->script;
    side.Go();
    if (c.fails) {
      if (c.handlerLate) {
        for (int i = 0; i < 500 && !dev->Failure(); i++) std::this_thread::sleep_for(10ms);
        dev->SetFailureHandler(handler);
      }
      std::optional<Error> got = reported.Wait();
      ASSERT_TRUE(got.has_value()) << "the owner was not told";
      EXPECT_TRUE(Is(*got, c.error)) << got->message();
      EXPECT_EQ(dev->Failure(), *got);
      dev->Wait();  // returns once the device failed
    } else {
      // The device reads again after the error and stays well.
      EXPECT_TRUE(side.WaitForReads(2));
      EXPECT_FALSE(dev->Failure());
    }
    dev->Close();
    EXPECT_EQ(reported.calls(), c.fails ? 1 : 0);
  }
}


// A TUN device whose Close holds until released, so that a Close of the device can be caught
// half way.
class HeldCloseTun : public ScriptedTun {
 public:
  using ScriptedTun::ScriptedTun;
  Status Close() override {
    {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    return ScriptedTun::Close();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};

// Closing twice after a failure: the second Close still returns only once the first has
// stopped everything, as Close promises.
TEST(DeviceFailure, ASecondCloseWaitsForTheFirstAfterAFailure) {
  auto tun = std::make_shared<HeldCloseTun>(std::deque<Error>{Error("tun: device gone")});
  auto dev = Device::Create(tun, std::make_shared<ScriptedBind>(std::deque<Error>{}), Logger{});
  ASSERT_TRUE(dev->Up());
  tun->script.Go();
  dev->Wait();
  ASSERT_TRUE(dev->Failure());
  std::thread first([&] { dev->Close(); });
  {
    std::unique_lock l(tun->mu);
    tun->cv.wait(l, [&] { return tun->entered; });
  }
  auto second = std::async(std::launch::async, [&] { dev->Close(); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second Close returned mid-teardown";
  {
    std::lock_guard l(tun->mu);
    tun->released = true;
    tun->cv.notify_all();
  }
  second.wait();
  first.join();
}

}  // namespace
}  // namespace tavrin::wg
