#include "filter/device.h"

#include <utility>

namespace tavrin::filter {

Device::Device(std::shared_ptr<wg::Tun> tun) : tun_(std::move(tun)) {}

std::shared_ptr<Device> New(std::shared_ptr<wg::Tun> tun) { return std::make_shared<Device>(std::move(tun)); }

void Device::SetPolicy(std::span<const FilterRule> rules, bool enforced) {
  rules_.Store(enforced ? std::make_unique<const ruleSet>(rules) : nullptr);
}

Counters Device::Stats() const {
  return {passed_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed)};
}

Result<size_t> Device::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  size_t kept = 0;
  {
    // The whole batch is judged by one policy; the guard is released before the write so a
    // policy swap never waits on the host.
    auto policy = rules_.Read();
    const ruleSet* rs = policy.get();
    if (rs == nullptr) {
      kept = bufs.size();
    } else {
      for (auto buf : bufs) {
        if (buf.size() >= offset && rs->allow(buf.subspan(offset))) bufs[kept++] = buf;
      }
    }
  }
  size_t dropped = bufs.size() - kept;
  passed_.fetch_add(kept, std::memory_order_relaxed);
  if (dropped != 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
  if (kept == 0) return bufs.size();
  auto written = tun_->Write(bufs.first(kept), offset);
  if (!written) return written;
  return *written + dropped;
}

}  // namespace tavrin::filter
