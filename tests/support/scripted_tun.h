// A TUN device whose reads follow a script, for tests of a device whose TUN side breaks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "wg/tun.h"

namespace tavrin::wg::fakes {

// What one side's reads return: the scripted errors in turn once Go was called, then nothing
// until Close.
class ReadScript {
 public:
  explicit ReadScript(std::deque<Error> errors) : errors_(std::move(errors)) {}
  // Blocks like a read with no traffic; the error to return, or a null Error after Close.
  Error Next() {
    std::unique_lock l(mu_);
    reads_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || (go_ && !errors_.empty()); });
    if (closed_) return Error();
    Error e = errors_.front();
    errors_.pop_front();
    return e;
  }
  void Go() {
    std::lock_guard l(mu_);
    go_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until the side has been read n times (the device came back after the scripted errors).
  bool WaitForReads(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> errors_;
  int reads_ = 0;
  bool go_ = false;
  bool closed_ = false;
};

class ScriptedTun : public Tun {
 public:
  explicit ScriptedTun(std::deque<Error> errors) : script(std::move(errors)) {}
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    Error e = script.Next();
    return Fail(e ? e : ErrTunClosed);
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("scripted0"); }
  size_t BatchSize() override { return 1; }
  Status Close() override {
    script.Close();
    return {};
  }
  ReadScript script;
};

}  // namespace tavrin::wg::fakes
