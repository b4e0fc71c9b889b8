// Noticing that the host's network changed under us: addresses, links and default routes
// coming and going, and the host waking from sleep. The host watchers turn their system's
// notifications into NetEvents; the rules here decide which of them are changes and fold a
// burst into one, so they are the same (and unit-tested) on every host.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::platform {

// Called once per change with a short text of what changed.
using NetworkChangeFunc = std::function<void(const std::string& what)>;

// Watches the host until ctx ends, reporting changes on any interface but ownIface (the
// tunnel, whose own set-up is no change of the underlay). Implemented per host.
Status WatchHostNetwork(const Context& ctx, const std::string& ownIface, const NetworkChangeFunc& onChange);

// One notification from the host, already decoded.
struct NetEvent {
  enum class Kind { AddrAdded, AddrRemoved, LinkUp, LinkDown, LinkRemoved, DefaultRouteAdded, DefaultRouteRemoved };
  Kind kind;
  std::string iface;   // the interface's name; the index as text when the name is gone
  std::string detail;  // the address or the default route's gateway, when the kind has one
};

// What the host looked like so far, so that a notification repeating a known state (an
// address whose lifetime was refreshed, a link re-announced with the same flags) is no change.
class HostView {
 public:
  explicit HostView(std::string ownIface) : own_(std::move(ownIface)) {}
  // The text of the change e makes to the view, nullopt when it makes none.
  std::optional<std::string> Apply(const NetEvent& e);

 private:
  std::string own_;
  std::set<std::pair<std::string, std::string>> addrs_;   // (iface, address)
  std::set<std::pair<std::string, std::string>> routes_;  // (iface, gateway)
  std::map<std::string, bool> links_;                     // iface -> up
};

// A burst of changes closes once the host has been quiet for this long...
inline constexpr std::chrono::milliseconds kCoalesceQuiet{300};
// ...or this long after it started, so that a flapping link still gets reported.
inline constexpr std::chrono::milliseconds kCoalesceMax{2000};

// Folds the changes of one burst into one report.
class ChangeCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  ChangeCoalescer(std::chrono::milliseconds quiet = kCoalesceQuiet, std::chrono::milliseconds max = kCoalesceMax)
      : quiet_(quiet), max_(max) {}
  void Add(const std::string& what, Clock::time_point now);
  // When the open burst closes; nullopt when none is open.
  std::optional<Clock::time_point> Due() const;
  // The closed burst's text ("a, b and 3 more"), once; nullopt while none is closed.
  std::optional<std::string> Take(Clock::time_point now);

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds max_;
  std::vector<std::string> pending_;
  Clock::time_point first_;
  Clock::time_point last_;
};

// Both clocks at one instant: the monotonic one stops while the host sleeps, the boot-time one
// keeps counting.
struct ClockReading {
  std::chrono::nanoseconds monotonic{0};
  std::chrono::nanoseconds boot{0};
};

// How often the watchers read the clocks.
inline constexpr std::chrono::seconds kClockTick{1};
// Where the kernel says when the host resumed, the clocks are read then and otherwise only
// this often: enough to notice a process frozen for longer than this and the jump.
inline constexpr std::chrono::seconds kClockTickResumeNotified{10};
// A gap larger than this between readings is a sleep (or a freeze of this process).
inline constexpr std::chrono::seconds kClockJump{5};

// Reads the clocks once a tick: a host that slept, or a process that was frozen, wakes to
// connections and NAT mappings that may be gone, so both count as a change.
class SleepDetector {
 public:
  explicit SleepDetector(std::chrono::nanoseconds tick = kClockTick, std::chrono::nanoseconds jump = kClockJump)
      : tick_(tick), jump_(jump) {}
  // The change since the previous reading, nullopt for an ordinary tick (and the first).
  std::optional<std::string> Observe(ClockReading now);

 private:
  std::chrono::nanoseconds tick_;
  std::chrono::nanoseconds jump_;
  std::optional<ClockReading> last_;
};

}  // namespace tavrin::platform
