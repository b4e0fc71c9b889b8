// The TUN device on a Wintun adapter: packets copied between the device's buffers and the
// adapter's rings (the rings are the driver's memory, so one copy each way is the least).
#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "platform/wintun.h"
#include "wg/tun.h"

namespace tavrin::wg {

const Error ErrTunClosed = Error::Sentinel("tun: device closed");

namespace {

namespace wintun = platform::wintun;

// 8 MiB each way: a few milliseconds of a fast link, well inside the driver's limits.
constexpr uint32_t kRingCapacity = 0x800000;

class WintunTun final : public Tun {
 public:
  WintunTun(std::shared_ptr<wintun::Adapter> adapter, std::unique_ptr<wintun::Session> session, int mtu)
      : adapter_(std::move(adapter)), session_(std::move(session)), mtu_(mtu) {}
  // The session ends before the adapter goes: members are destroyed in reverse order.
  ~WintunTun() override { (void)Close(); }

  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    const size_t n = std::min({bufs.size(), sizes.size(), BatchSize()});
    if (n == 0) return 0;
    for (;;) {
      size_t got = 0;
      while (got < n) {
        auto r = session_->TryReceive(bufs[got].subspan(std::min(offset, bufs[got].size())));
        if (!r) {
          if (got > 0) break;  // hand over what came; the error shows again on the next call
          return Fail(closedOr(r.error()));
        }
        if (!r->has_value()) break;
        sizes[got++] = **r;
      }
      if (got > 0) return got;
      if (auto st = session_->WaitReadable(); !st) return Fail(closedOr(st.error()));
    }
  }

  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (closed_) return Fail(ErrTunClosed);
    Error first;
    for (auto& b : bufs) {
      auto st = session_->Send(b.subspan(std::min(offset, b.size())));
      // A full ring drops the packet, as a congested link would; the sender's transport
      // protocol recovers it.
      if (!st && !Is(st.error(), wintun::ErrRingFull) && !first) first = closedOr(st.error());
    }
    if (first) return Fail(first);
    return bufs.size();
  }

  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return adapter_->Name(); }
  size_t BatchSize() override { return 128; }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    session_->Close();
    return {};
  }

 private:
  static Error closedOr(const Error& err) {
    return Is(err, wintun::ErrSessionClosed) ? ErrTunClosed : Errorf("tun: %w", err);
  }

  std::shared_ptr<wintun::Adapter> adapter_;
  std::unique_ptr<wintun::Session> session_;
  int mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<Tun>> OpenWintunTun(std::shared_ptr<wintun::Adapter> adapter, int mtu) {
  auto session = adapter->StartSession(kRingCapacity);
  if (!session) return Fail(session.error());
  return std::shared_ptr<Tun>(std::make_shared<WintunTun>(std::move(adapter), std::move(*session), mtu));
}

Result<std::shared_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  auto lib = wintun::Load();
  if (!lib) return Fail(lib.error());
  auto adapter = (*lib)->CreateAdapter(name, "tavrin");
  if (!adapter) return Fail(adapter.error());
  // On failure the adapter is removed again as its last handle goes.
  if (auto st = wintun::SetInterfaceMtu(name, mtu); !st) return Fail(st.error());
  return OpenWintunTun(std::move(*adapter), mtu);
}

}  // namespace tavrin::wg
