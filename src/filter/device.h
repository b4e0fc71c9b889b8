// The inbound packet filter: a TUN device wrapped so that every packet the WireGuard device
// hands to the host is checked against the access rules first. Packets from the host into the
// tunnel pass unchecked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "filter/rule.h"
#include "filter/rule_set.h"
#include "filter/swap_ptr.h"
#include "wg/tun.h"

namespace tavrin::filter {

struct Counters {
  uint64_t passed = 0;
  uint64_t dropped = 0;
};

class Device final : public wg::Tun {
 public:
  // Starts with no policy: everything passes.
  explicit Device(std::shared_ptr<wg::Tun> tun);

  // Enforced: a private copy of the rules becomes the policy (no rules drops everything).
  // Not enforced: no policy. Batches being written finish under the policy they started with.
  void SetPolicy(std::span<const FilterRule> rules, bool enforced);
  Counters Stats() const;

  // Drops the packets the policy refuses, compacting bufs in place, and writes the rest in one
  // batch. Reports the whole batch as consumed, dropped packets included.
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;

  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    return tun_->Read(bufs, sizes, offset);
  }
  Result<int> MTU() override { return tun_->MTU(); }
  Result<std::string> Name() override { return tun_->Name(); }
  size_t BatchSize() override { return tun_->BatchSize(); }
  Status Close() override { return tun_->Close(); }

 private:
  std::shared_ptr<wg::Tun> tun_;
  SwapPtr<ruleSet> rules_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> passed_{0};
};

std::shared_ptr<Device> New(std::shared_ptr<wg::Tun> tun);

}  // namespace tavrin::filter
