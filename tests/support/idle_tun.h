// A TUN device with no traffic for tests: Read waits until Close, as the real one does.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "wg/tun.h"

namespace tavrin::wg::fakes {

class IdleTun : public Tun {
 public:
  // With nameWorks false, Name fails, so a test can see how callers handle a device whose name
  // cannot be read.
  explicit IdleTun(bool nameWorks = true) : nameWorks_(nameWorks) {}
  // Ignores its buffers and blocks until Close. The predicate also covers a Close that came before
  // the wait began. It always ends in ErrTunClosed and never yields a packet.
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(ErrTunClosed);
  }
  // Reports every buffer as written, so writes never back up.
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  Result<int> MTU() override { return 1280; }
  Result<std::string> Name() override {
    if (!nameWorks_) return Fail(Error("no such device"));
    return std::string("idle0");
  }
  size_t BatchSize() override { return 1; }
  // Wakes every blocked Read; a second call changes nothing.
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // Lets a test check that the code under test closed the device.
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  bool nameWorks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace tavrin::wg::fakes
