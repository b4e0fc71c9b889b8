// The Linux TUN device on /dev/net/tun: IFF_TUN without packet information.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "wg/os_error.h"
#include "wg/tun.h"
#include "wg/tun_offload.h"

namespace tavrin::wg {

// Read and Write return this after Close, so callers can tell shutdown from a device error.
const Error ErrTunClosed = Error::Sentinel("tun: device closed");

namespace {

class LinuxTun final : public Tun {
 public:
  // Owns fd, the non-blocking TUN descriptor, and wake, the eventfd that Close signals.
  LinuxTun(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~LinuxTun() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    // At most 128 packets per call, and never more than the caller has buffer or size slots for.
    size_t n = std::min({bufs.size(), sizes.size(), BatchSize()});
    if (n == 0) return 0;
    for (;;) {
      if (closed_) return Fail(ErrTunClosed);
      size_t got = 0;
      while (got < n) {
        // Segments left over from an earlier super-packet go out before the next read, so one
        // super-packet can span several Read calls.
        if (!splitter_.Done()) {
          size_t len = splitter_.Next(bufs[got].data() + offset, bufs[got].size() - offset);
          if (len == 0) {
            // Next returns 0 when the segment does not fit the caller's buffer. The rest of the
            // super-packet is discarded.
            splitter_ = GsoSplitter();  // a buffer too small for the packet: drop it
            continue;
          }
          sizes[got++] = len;
          continue;
        }
        // Each read returns one frame: a virtio-net header followed by one packet of up to 65535
        // bytes.
        ssize_t r = ::read(fd_, readBuf_.data(), readBuf_.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          // The packets already gathered are returned, and this error is not reported on this
          // call.
          if (got > 0) break;
          return Fail(OsError("tun read"));
        }
        // A frame that is no longer than the header carries no packet.
        if (r <= static_cast<ssize_t>(kVirtioNetHdrSize)) continue;
        auto hdr = VirtioNetHdr::Decode(readBuf_.data());
        // Start rejects GSO types other than TCP and malformed packets; resetting the splitter
        // drops that frame.
        if (!splitter_.Start(hdr, {readBuf_.data() + kVirtioNetHdrSize, static_cast<size_t>(r) - kVirtioNetHdrSize}))
          splitter_ = GsoSplitter();
      }
      if (got > 0) return got;
      // Only reached with nothing gathered and the device drained (EAGAIN). Sleeps with no timeout
      // until the TUN is readable or Close signals the eventfd.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(OsError("tun poll"));
      // The eventfd is never read, so once Close signals it, every later poll returns here.
      if (fds[1].revents) return Fail(ErrTunClosed);
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Fail(Error("tun: device gone"));
    }
  }

  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (closed_) return Fail(ErrTunClosed);
    // Serializes writers, because the coalescer holds partial runs between Add calls.
    MutexLock lock(writeMu_);
    Error first;
    // Each frame is one write. Only the first error is kept, and the remaining frames are still
    // attempted.
    auto emit = [&](std::span<const uint8_t> frame) {
      for (;;) {
        if (::write(fd_, frame.data(), frame.size()) >= 0) return;
        if (errno == EINTR) continue;
        if (!first) first = OsError("tun write");
        return;
      }
    };
    TcpCoalescer::Emit fn = emit;
    for (auto& b : bufs) coalescer_.Add(b.subspan(offset), fn);
    // Flushing at the end means no run stays buffered after Write returns.
    coalescer_.Flush(fn);
    if (first) return Fail(first);
    return bufs.size();
  }

  Result<int> MTU() override {
    // SIOCGIFMTU needs some socket to issue the ioctl on; a short-lived datagram socket is used.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail(OsError("socket"));
    ifreq ifr{};
    // The zeroed ifreq and the IFNAMSIZ - 1 limit keep the name NUL-terminated.
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    ::close(s);
    if (rc < 0) return Fail(OsError("SIOCGIFMTU"));
    return ifr.ifr_mtu;
  }

  Result<std::string> Name() override { return name_; }
  size_t BatchSize() override { return 128; }

  Status Close() override {
    // Only the first Close signals the eventfd.
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return {};
  }

 private:
  int fd_;
  int wake_;
  std::string name_;
  std::atomic<bool> closed_{false};
  // Reading: one packet from the device and the segments still to hand out.
  std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(kVirtioNetHdrSize + 65535);
  GsoSplitter splitter_;
  Mutex writeMu_;
  TcpCoalescer coalescer_ GUARDED_BY(writeMu_);
};

// Sets the MTU, then reads the flags and writes them back with IFF_UP added, so the other flags
// are kept. The socket is closed on every path.
Status SetLink(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(OsError("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  Status st;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) {
    st = Fail(OsError("SIOCSIFMTU"));
  } else if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
    st = Fail(OsError("SIOCGIFFLAGS"));
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) st = Fail(OsError("SIOCSIFFLAGS"));
  }
  ::close(s);
  return st;
}

}  // namespace

Result<std::shared_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  // Longer names would be cut short by the copy into ifr_name.
  if (name.size() >= IFNAMSIZ) return Fail(Format("tun: interface name %q too long", name));
  // Non-blocking, so Read can drain packets until EAGAIN and only then poll.
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open /dev/net/tun"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The virtio-net header lets the kernel pass TCP super-packets both ways.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Error e = OsError("TUNSETIFF");
    ::close(fd);
    return Fail(e);
  }
  // Lets the kernel hand over TSO super-packets and partial checksums, which GsoSplitter
  // completes.
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
    Error e = OsError("TUNSETOFFLOAD");
    ::close(fd);
    return Fail(e);
  }
  // TUNSETIFF writes back the interface name the kernel used.
  std::string actual = ifr.ifr_name;
  if (auto st = SetLink(actual, mtu); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = OsError("eventfd");
    ::close(fd);
    return Fail(e);
  }
  return std::shared_ptr<Tun>(std::make_shared<LinuxTun>(fd, wake, actual));
}

}  // namespace tavrin::wg
