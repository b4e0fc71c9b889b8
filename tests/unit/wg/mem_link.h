// Devices joined by an in-memory wire: a TUN device and a binding whose datagrams go to the
// other side's inbox and are recorded, and IPv4 packets to send through them.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "wg/bind.h"
#include "wg/primitives.h"
#include "wg/tun.h"

namespace tavrin::wg::fakes {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// A blocking queue that Close releases.
class Queue {
 public:
  // Wakes every waiter so each rechecks its predicate; items leave in push order.
  void Push(Packet p) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits for an item; false once closed and empty.
  bool Pop(Packet& out, std::chrono::milliseconds timeout = 24h) {
    std::unique_lock l(mu_);
    // Returns at once if an item is queued or the queue is closed; wait_for yields false only when
    // the timeout passes with neither.
    if (!cv_.wait_for(l, timeout, [this] { return closed_ || !items_.empty(); })) return false;
    // Closed and drained: items pushed before Close are still handed out one by one first.
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  // A zero timeout checks once without blocking, so an empty open queue gives false.
  bool TryPop(Packet& out) { return Pop(out, 0ms); }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> items_;
  bool closed_ = false;
};

class MemTun : public Tun {
 public:
  // toDevice feeds Read with what the system would hand the device; fromDevice collects what the
  // device Writes.
  Queue toDevice, fromDevice;
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    Packet p;
    // Pop fails once toDevice is closed and empty, or after its 24-hour default, and Read reports
    // either as ErrTunClosed.
    if (!toDevice.Pop(p)) return Fail(ErrTunClosed);
    // One packet per call goes into the first buffer at offset, leaving the room in front
    // untouched.
    std::copy(p.begin(), p.end(), bufs[0].begin() + static_cast<long>(offset));
    sizes[0] = p.size();
    return 1;
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    // Each buffer is queued from offset to its end, and the whole batch is reported written.
    for (auto& b : bufs) fromDevice.Push(Packet(b.begin() + static_cast<long>(offset), b.end()));
    return bufs.size();
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("mem0"); }
  size_t BatchSize() override { return 16; }
  // Only toDevice closes, which releases a blocked Read while fromDevice can still be drained.
  Status Close() override {
    toDevice.Close();
    return {};
  }
};

class MemEndpoint : public Endpoint {
 public:
  explicit MemEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return name_; }
  std::vector<uint8_t> DstToBytes() const override { return {name_.begin(), name_.end()}; }
  netip::Addr DstIP() const override { return {}; }
  netip::Addr SrcIP() const override { return {}; }
  // Endpoints compare by destination string alone.
  bool SameDst(const Endpoint& o) const override { return o.DstToString() == name_; }

 private:
  std::string name_;
};

// Datagrams sent go to `wire` (the other side's inbox) and are recorded in `sent`.
class MemBind : public Bind {
 public:
  explicit MemBind(std::string self) : self_(std::move(self)) {}
  // Shared so another MemBind can use it as its wire: with A.wire set to B.inbox, A's sends arrive
  // at B.
  std::shared_ptr<Queue> inbox = std::make_shared<Queue>();
  std::shared_ptr<Queue> wire;
  Queue sent;

  Result<BindOpenResult> Open(uint16_t port) override {
    BindOpenResult r;
    // Port 0 is reported as 1, so the result is never 0.
    r.port = port ? port : 1;
    auto in = inbox;
    // Copied here, so peerName must be set before Open to name the sender of received datagrams.
    std::string from = peerName;
    r.receivers.push_back([in, from](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                     std::span<EndpointPtr> eps) -> Result<size_t> {
      Packet p;
      // Blocks until a datagram arrives; after Close drains the inbox, the receiver returns
      // ErrNetClosed.
      if (!in->Pop(p)) return Fail(ErrNetClosed);
      std::copy(p.begin(), p.end(), bufs[0].begin());
      sizes[0] = p.size();
      // Every datagram is attributed to the peerName endpoint, whoever sent it.
      eps[0] = std::make_shared<MemEndpoint>(from);
      return 1;
    });
    return r;
  }
  Status Close() override {
    inbox->Close();
    return {};
  }
  Status SetMark(uint32_t) override { return {}; }
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint&) override {
    for (auto d : datagrams) {
      // Recorded even without a wire; the wire gets its own copy, and the destination endpoint is
      // ignored.
      sent.Push(Packet(d.begin(), d.end()));
      if (wire) wire->Push(Packet(d.begin(), d.end()));
    }
    return {};
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    return EndpointPtr(std::make_shared<MemEndpoint>(std::string(text)));
  }
  size_t BatchSize() override { return 16; }
  std::string peerName;  // how datagrams arriving here name their sender

 private:
  std::string self_;
};

inline std::string HexOf(const Key& k) {
  std::string s;
  char b[3];
  for (uint8_t x : k) {
    // Two lowercase hex digits per byte, and the third char holds the terminator: bytes {0x0a,
    // 0xff} give "0aff".
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// An IPv4 UDP packet from src to dst (last octets of 10.0.0.0/24) with a payload.
inline Packet Ipv4(uint8_t src, uint8_t dst, std::string payload) {
  // 28 is a 20-byte IPv4 header without options plus an 8-byte UDP header. The zero-filled vector
  // leaves the checksums, ports, id and UDP length at 0.
  Packet p(28 + payload.size());
  // Version 4, and a header length of 5 words (20 bytes).
  p[0] = 0x45;
  // Total length, big-endian: payload "hi" gives 30, so p[2] = 0 and p[3] = 0x1e.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  // TTL 64, and protocol 17 (UDP) in the next byte.
  p[8] = 64;
  p[9] = 17;
  // Source 10.0.0.src sits in bytes 12-15 and destination 10.0.0.dst in bytes 16-19.
  p[12] = 10, p[15] = src, p[16] = 10, p[19] = dst;
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace tavrin::wg::fakes
