// The TUN device the WireGuard device reads plaintext packets from and writes them to.
// Packets are raw IP datagrams with no extra header in front of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

#ifdef _WIN32
namespace tavrin::platform::wintun {
class Adapter;
}
#endif

namespace tavrin::wg {

// Returned by Read once the device is closed.
extern const Error ErrTunClosed;

class Tun {
 public:
  virtual ~Tun() = default;

  // Blocks until at least one packet is there, then reads up to bufs.size() packets
  // (never more than BatchSize()). Packet i is stored at bufs[i].data() + offset and its
  // length in sizes[i]; the offset leaves room for a header the caller adds in place.
  // Returns the number of packets, or ErrTunClosed after Close. Any other error fails the
  // device unless it passes by itself (IsTransient of wg/os_error.h).
  virtual Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;

  // Writes the packets bufs[i][offset..]. The byte range before the offset may be
  // scribbled on. The list itself may be reordered or compacted by a wrapper that drops
  // packets (the filter does) before it reaches the device. Returns the number written.
  virtual Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) = 0;

  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Most packets one Read returns and one Write takes.
  virtual size_t BatchSize() = 0;
  // Unblocks a pending Read; further calls fail. Closing twice is harmless.
  virtual Status Close() = 0;
};

// Creates the Linux TUN interface `name` (IFF_TUN, no packet information) with the MTU,
// and brings the link up. On Windows: a new Wintun adapter `name` with the MTU, removed
// again when the device is destroyed.
Result<std::shared_ptr<Tun>> CreateTun(const std::string& name, int mtu);

#ifdef _WIN32
// The TUN device over a Wintun adapter that exists already: a session on it whose packets are
// the device's. `mtu` is what MTU reports; the adapter keeps whatever it has.
Result<std::shared_ptr<Tun>> OpenWintunTun(std::shared_ptr<platform::wintun::Adapter> adapter, int mtu);
#endif

}  // namespace tavrin::wg
