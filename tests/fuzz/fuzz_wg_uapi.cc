// UAPI requests as a client of the socket may send them: any text is answered with an
// "errno=" reply and leaves the device able to dump its state.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "wg/device.h"

using namespace tavrin;
using namespace tavrin::wg;

namespace {

class IdleTun : public Tun {
 public:
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
    return Fail(ErrTunClosed);
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("fuzz0"); }
  size_t BatchSize() override { return 1; }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The device is never brought up: nothing the text says reaches the network.
  static auto dev = Device::Create(std::make_shared<IdleTun>(), NewUdpBind(), Logger{});
  static int calls = 0;
  std::string request(reinterpret_cast<const char*>(data), size);
  std::string reply = dev->IpcHandle(request);
  if (!reply.ends_with("\n\n") || reply.find("errno=") == std::string::npos) std::abort();
  if (!dev->IpcGet()) std::abort();
  if (++calls % 1000 == 0) (void)dev->IpcSet("replace_peers=true\n");
  return 0;
}
