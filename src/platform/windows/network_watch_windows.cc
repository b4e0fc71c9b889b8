// The host's network through the IP Helper change notifications: interfaces, unicast addresses
// and default routes. The system calls back on its own threads; the callbacks only queue, and
// the watching thread applies the rules.
// winsock2.h must come first, then iphlpapi.h brings netioapi.h.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/netip.h"
#include "platform/network_watch.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

namespace {

// Shared by the system callbacks, the cancel hook and the watching loop; every field is used under
// mu, and only the cancel hook sets stopped.
struct eventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<NetEvent> events;
  bool stopped = false;

  // Notifies after releasing mu, so the woken loop does not block again on a lock still held here.
  void push(NetEvent e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_one();
  }
};

// Goes from index to LUID to alias; if either step fails, the index in decimal is used, e.g. "7",
// so every event still names an interface.
std::string ifaceName(NET_IFINDEX index) {
  NET_LUID luid{};
  wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
  if (ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR ||
      ConvertInterfaceLuidToAlias(&luid, alias, std::size(alias)) != NO_ERROR) {
    return std::to_string(index);
  }
  return Narrow(alias);
}

// Only IPv4 and IPv6 give text; any other family gives an empty string.
std::string addrText(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &a.Ipv4.sin_addr, 4);
    return netip::Addr::From4(b).String();
  }
  if (a.si_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a.Ipv6.sin6_addr, 16);
    return netip::Addr::From16(b).String();
  }
  return "";
}

// Runs on a system thread with the queue as context. A deleted interface is reported without a
// status query; for other changes the operational status comes from GetIfEntry2, and if that call
// fails the change is dropped.
void CALLBACK onInterface(void* q, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
  if (row == nullptr) return;
  const std::string name = ifaceName(row->InterfaceIndex);
  if (type == MibDeleteInstance) {
    static_cast<eventQueue*>(q)->push({NetEvent::Kind::LinkRemoved, name, ""});
    return;
  }
  MIB_IF_ROW2 info{};
  info.InterfaceIndex = row->InterfaceIndex;
  if (GetIfEntry2(&info) != NO_ERROR) return;
  const bool up = info.OperStatus == IfOperStatusUp;
  static_cast<eventQueue*>(q)->push({up ? NetEvent::Kind::LinkUp : NetEvent::Kind::LinkDown, name, ""});
}

void CALLBACK onAddress(void* q, MIB_UNICASTIPADDRESS_ROW* row, MIB_NOTIFICATION_TYPE type) {
  if (row == nullptr) return;
  const auto kind = type == MibDeleteInstance ? NetEvent::Kind::AddrRemoved : NetEvent::Kind::AddrAdded;
  static_cast<eventQueue*>(q)->push({kind, ifaceName(row->InterfaceIndex), addrText(row->Address)});
}

// Only routes with prefix length 0, the default routes of either family, are queued, with the next
// hop as the event's address text.
void CALLBACK onRoute(void* q, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
  if (row == nullptr || row->DestinationPrefix.PrefixLength != 0) return;
  const auto kind = type == MibDeleteInstance ? NetEvent::Kind::DefaultRouteRemoved : NetEvent::Kind::DefaultRouteAdded;
  std::string gateway = addrText(row->NextHop);
  static_cast<eventQueue*>(q)->push({kind, ifaceName(row->InterfaceIndex), gateway});
}

// The interrupt time stops while the host sleeps; the tick count (in milliseconds) goes on.
ClockReading readClocks() {
  ULONGLONG awake = 0;
  QueryUnbiasedInterruptTime(&awake);
  // The interrupt time counts 100 ns units, so multiplying by 100 gives nanoseconds; e.g.
  // 10,000,000 units is 1 s.
  return {std::chrono::nanoseconds(awake * 100), std::chrono::milliseconds(GetTickCount64())};
}

// What the host looks like now, as the view's starting point.
void fillView(HostView& view) {
  // Each table is read on its own: a failed query leaves that part out of the starting view
  // without failing the watch.
  MIB_IF_TABLE2* ifs = nullptr;
  if (GetIfTable2(&ifs) == NO_ERROR) {
    for (ULONG i = 0; i < ifs->NumEntries; ++i) {
      const auto& r = ifs->Table[i];
      const auto kind = r.OperStatus == IfOperStatusUp ? NetEvent::Kind::LinkUp : NetEvent::Kind::LinkDown;
      view.Apply({kind, ifaceName(r.InterfaceIndex), ""});
    }
    FreeMibTable(ifs);
  }
  MIB_UNICASTIPADDRESS_TABLE* addrs = nullptr;
  if (GetUnicastIpAddressTable(AF_UNSPEC, &addrs) == NO_ERROR) {
    for (ULONG i = 0; i < addrs->NumEntries; ++i) {
      const auto& r = addrs->Table[i];
      view.Apply({NetEvent::Kind::AddrAdded, ifaceName(r.InterfaceIndex), addrText(r.Address)});
    }
    FreeMibTable(addrs);
  }
  MIB_IPFORWARD_TABLE2* routes = nullptr;
  if (GetIpForwardTable2(AF_UNSPEC, &routes) == NO_ERROR) {
    for (ULONG i = 0; i < routes->NumEntries; ++i) {
      const auto& r = routes->Table[i];
      // Uses the same filter as onRoute, so the snapshot and later changes agree on what a default
      // route is.
      if (r.DestinationPrefix.PrefixLength != 0) continue;
      view.Apply({NetEvent::Kind::DefaultRouteAdded, ifaceName(r.InterfaceIndex), addrText(r.NextHop)});
    }
    FreeMibTable(routes);
  }
}

}  // namespace

Status WatchHostNetwork(const Context& ctx, const std::string& ownIface, const NetworkChangeFunc& onChange) {
  // Shared with the cancel hook, which may still be running when this returns.
  auto queue = std::make_shared<eventQueue>();
  auto hook = ctx.OnCancel([queue] {
    {
      std::lock_guard lock(queue->mu);
      queue->stopped = true;
    }
    queue->cv.notify_one();
  });
  // Zeroed so that the cleanup below cancels only the registrations that succeeded.
  HANDLE handles[3] = {};
  // No initial notifications are asked for, because fillView supplies the starting state; since it
  // runs after registration, a change in between is queued rather than missed.
  DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, onInterface, queue.get(), FALSE, &handles[0]);
  if (rc == NO_ERROR) rc = NotifyUnicastIpAddressChange(AF_UNSPEC, onAddress, queue.get(), FALSE, &handles[1]);
  if (rc == NO_ERROR) rc = NotifyRouteChange2(AF_UNSPEC, onRoute, queue.get(), FALSE, &handles[2]);
  Status status;
  // If any registration failed, the rest are skipped and the loop never runs; the failure is
  // returned after the cleanup below.
  if (rc != NO_ERROR) status = Fail(Errorf("network change notifications: %s", SystemMessage(rc)));

  HostView view(ownIface);
  fillView(view);
  ChangeCoalescer burst;
  SleepDetector sleep;
  auto nextTick = std::chrono::steady_clock::now();
  while (status) {
    std::deque<NetEvent> events;
    {
      std::unique_lock lock(queue->mu);
      auto until = nextTick;
      // The wait ends at the next clock tick or when the coalescer's batch is due, whichever comes
      // first; a time already past returns at once.
      if (auto due = burst.Due(); due && *due < until) until = *due;
      queue->cv.wait_until(lock, until, [&] { return queue->stopped || !queue->events.empty(); });
      // Cancellation leaves the loop with status still successful.
      if (queue->stopped) break;
      // Swapping under the lock hands over the whole batch, so Apply and onChange run without
      // holding mu and the callbacks never wait on them.
      events.swap(queue->events);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& e : events) {
      if (auto text = view.Apply(e)) burst.Add(*text, now);
    }
    // nextTick starts at the time the loop begins, so the first pass reads the clocks at once, and
    // later passes read them every kClockTick.
    if (now >= nextTick) {
      nextTick = now + kClockTick;
      if (auto slept = sleep.Observe(readClocks())) burst.Add(*slept, now);
    }
    // Only what ChangeCoalescer releases reaches onChange; link, address and route changes and a
    // detected sleep all go through the same batch.
    if (auto text = burst.Take(now)) onChange(*text);
  }
  // CancelMibChangeNotify2 waits for running callbacks, so none touches the queue afterwards.
  for (HANDLE h : handles) {
    if (h != nullptr) CancelMibChangeNotify2(h);
  }
  ctx.RemoveCallback(hook);
  return status;
}

}  // namespace tavrin::platform
