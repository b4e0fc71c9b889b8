// The host's network through a rtnetlink socket: links, IPv4/IPv6 addresses and default
// routes of the main table. A dump at the start fills the view, so only what happens later
// is reported.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "base/format.h"
#include "base/netip.h"
#include "platform/network_watch.h"

namespace tavrin::platform {

namespace {

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ifaceName(int index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return std::to_string(index);
  return name;
}

std::string addrText(int family, const void* data, size_t len) {
  if (family == AF_INET && len == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), data, 4);
    return netip::Addr::From4(b).String();
  }
  if (family == AF_INET6 && len == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return netip::Addr::From16(b).String();
  }
  return "";
}

std::optional<NetEvent> decodeLink(const nlmsghdr* h) {
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  std::string name;
  int len = static_cast<int>(IFLA_PAYLOAD(h));
  for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME)
      name.assign(static_cast<const char*>(RTA_DATA(a)),
                  strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
  }
  if (name.empty()) name = ifaceName(ifi->ifi_index);
  if (h->nlmsg_type == RTM_DELLINK) return NetEvent{NetEvent::Kind::LinkRemoved, name, ""};
  // Carrier, not only the administrative flag: a cable pulled leaves the link "up".
  const bool up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
  return NetEvent{up ? NetEvent::Kind::LinkUp : NetEvent::Kind::LinkDown, name, ""};
}

std::optional<NetEvent> decodeAddr(const nlmsghdr* h) {
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  std::string addr;
  int len = static_cast<int>(IFA_PAYLOAD(h));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    // IFA_LOCAL is the host's own address on point-to-point links, where IFA_ADDRESS is the peer's.
    if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && addr.empty())) {
      addr = addrText(ifa->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a));
    }
  }
  if (addr.empty()) return std::nullopt;
  const auto kind = h->nlmsg_type == RTM_NEWADDR ? NetEvent::Kind::AddrAdded : NetEvent::Kind::AddrRemoved;
  return NetEvent{kind, ifaceName(static_cast<int>(ifa->ifa_index)), addr};
}

std::optional<NetEvent> decodeRoute(const nlmsghdr* h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return std::nullopt;
  uint32_t table = rt->rtm_table;
  int oif = 0;
  std::string gateway = "link";
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
    if (a->rta_type == RTA_GATEWAY) gateway = addrText(rt->rtm_family, RTA_DATA(a), RTA_PAYLOAD(a));
  }
  if (table != RT_TABLE_MAIN) return std::nullopt;
  const auto kind =
      h->nlmsg_type == RTM_NEWROUTE ? NetEvent::Kind::DefaultRouteAdded : NetEvent::Kind::DefaultRouteRemoved;
  return NetEvent{kind, ifaceName(oif), gateway};
}

std::optional<NetEvent> decode(const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
      return decodeLink(h);
    case RTM_NEWADDR:
    case RTM_DELADDR:
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
      return decodeAddr(h);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
      return decodeRoute(h);
    default:
      return std::nullopt;
  }
}

Status requestDump(int fd, uint16_t type, uint32_t seq) {
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.g.rtgen_family = AF_UNSPEC;
  if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) return Fail(Errorf("netlink dump request: %s", std::strerror(errno)));
  return {};
}

std::chrono::nanoseconds readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Armed for a time that never comes: only the cancellation on a clock jump matters.
bool armForJumps(int fd) {
  itimerspec never{};
  never.it_value.tv_sec = std::numeric_limits<time_t>::max();
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

// A descriptor that becomes readable when the wall clock jumps against the monotonic one,
// which the kernel also reports on every resume from suspend; -1 where it cannot be had.
int resumeNotice() {
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0 || armForJumps(fd)) return fd;
  ::close(fd);
  return -1;
}

// True when fd reported a clock jump; it is then armed again.
bool takeResumeNotice(int fd) {
  uint64_t expirations = 0;
  if (::read(fd, &expirations, sizeof expirations) >= 0 || errno != ECANCELED) return false;
  armForJumps(fd);
  return true;
}

}  // namespace

Status WatchHostNetwork(const Context& ctx, const std::string& ownIface, const NetworkChangeFunc& onChange) {
  fdCloser sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)};
  if (sock.fd < 0) return Fail(Errorf("netlink socket: %s", std::strerror(errno)));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return Fail(Errorf("netlink bind: %s", std::strerror(errno)));
  }
  // Shared with the cancel hook, which may still be running when this returns.
  auto wake = std::make_shared<fdCloser>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->fd < 0) return Fail(Errorf("eventfd: %s", std::strerror(errno)));
  auto hook = ctx.OnCancel([wake] {
    const uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });

  fdCloser resumed{resumeNotice()};
  const std::chrono::nanoseconds tick = resumed.fd >= 0 ? kClockTickResumeNotified : kClockTick;

  HostView view(ownIface);
  ChangeCoalescer burst;
  SleepDetector sleep(tick);
  // One dump at a time: the kernel refuses a second while one is running.
  const uint16_t dumps[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE};
  size_t dumping = 0;
  Status status = requestDump(sock.fd, dumps[0], 1);
  auto nextTick = std::chrono::steady_clock::now();
  std::vector<char> buf(64 * 1024);

  bool readClocks = false;
  while (status && !ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (readClocks || now >= nextTick) {
      readClocks = false;
      nextTick = now + tick;
      if (auto slept = sleep.Observe({readClock(CLOCK_MONOTONIC), readClock(CLOCK_BOOTTIME)})) burst.Add(*slept, now);
    }
    if (auto text = burst.Take(now)) onChange(*text);
    auto until = nextTick;
    if (auto due = burst.Due(); due && *due < until) until = *due;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd fds[3] = {{sock.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}, {resumed.fd, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0 && errno != EINTR) {
      status = Fail(Errorf("poll: %s", std::strerror(errno)));
      break;
    }
    if ((fds[2].revents & POLLIN) && takeResumeNotice(resumed.fd)) readClocks = true;
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == ENOBUFS) {
          // The kernel dropped notifications we did not read in time: something changed.
          burst.Add("network events lost", std::chrono::steady_clock::now());
          continue;
        }
        break;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Only our dump requests are answered with these.
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          if (dumping < std::size(dumps)) {
            ++dumping;
            if (dumping < std::size(dumps)) {
              if (auto ok = requestDump(sock.fd, dumps[dumping], static_cast<uint32_t>(dumping + 1)); !ok) status = ok;
            }
          }
          continue;
        }
        auto e = decode(h);
        if (!e) continue;
        auto text = view.Apply(*e);
        // The start's dump only fills the view. A notification carries the sequence number of
        // whoever made the change, so only the multi-part flag tells a dump's answers apart.
        const bool dumped = (h->nlmsg_flags & NLM_F_MULTI) || dumping < std::size(dumps);
        if (text && !dumped) burst.Add(*text, std::chrono::steady_clock::now());
      }
    }
  }
  ctx.RemoveCallback(hook);
  return status;
}

}  // namespace tavrin::platform
