/*
 * Holds the host-independent rules of network watching. HostView remembers the addresses, default
 * routes and link states seen so far, and it turns a NetEvent into a change text only when the
 * event alters that record. ChangeCoalescer gathers those texts into one report per burst: Due
 * gives the first instant at which Take returns it. SleepDetector compares successive clock
 * readings to tell a host sleep from a frozen process.
 */
#include "base/format.h"
#include "base/timefmt.h"
#include "platform/network_watch.h"

namespace tavrin::platform {

std::optional<std::string> HostView::Apply(const NetEvent& e) {
  // Events on the tunnel interface are dropped before they touch the view, so they never change
  // what later events are compared against.
  if (e.iface == own_) return std::nullopt;
  const auto key = std::make_pair(e.iface, e.detail);
  switch (e.kind) {
    case NetEvent::Kind::AddrAdded:
      if (!addrs_.insert(key).second) return std::nullopt;
      return Format("address %s added on %s", e.detail, e.iface);
    case NetEvent::Kind::AddrRemoved:
      if (addrs_.erase(key) == 0) return std::nullopt;
      return Format("address %s removed from %s", e.detail, e.iface);
    case NetEvent::Kind::DefaultRouteAdded:
      if (!routes_.insert(key).second) return std::nullopt;
      return Format("default route via %s added on %s", e.detail, e.iface);
    case NetEvent::Kind::DefaultRouteRemoved:
      if (routes_.erase(key) == 0) return std::nullopt;
      return Format("default route via %s removed from %s", e.detail, e.iface);
    case NetEvent::Kind::LinkUp:
    case NetEvent::Kind::LinkDown: {
      const bool up = e.kind == NetEvent::Kind::LinkUp;
      // A link seen for the first time counts as a change even when it is already up; after that,
      // only a flip of state does.
      auto [it, added] = links_.try_emplace(e.iface, up);
      if (!added && it->second == up) return std::nullopt;
      it->second = up;
      return Format("link %s %s", e.iface, up ? "up" : "down");
    }
    case NetEvent::Kind::LinkRemoved:
      // The removal of a link never recorded is no change, and that link's addresses and routes
      // are then left in place.
      if (links_.erase(e.iface) == 0) return std::nullopt;
      // Its addresses and routes went with it; one line says so.
      std::erase_if(addrs_, [&](const auto& a) { return a.first == e.iface; });
      std::erase_if(routes_, [&](const auto& r) { return r.first == e.iface; });
      return Format("link %s removed", e.iface);
  }
  return std::nullopt;
}

void ChangeCoalescer::Add(const std::string& what, Clock::time_point now) {
  // The first change of an empty burst starts the kCoalesceMax window, and every change,
  // duplicates included, moves the quiet end.
  if (pending_.empty()) first_ = now;
  last_ = now;
  for (const auto& p : pending_) {
    if (p == what) return;
  }
  pending_.push_back(what);
}

std::optional<ChangeCoalescer::Clock::time_point> ChangeCoalescer::Due() const {
  if (pending_.empty()) return std::nullopt;
  // With the defaults, changes at 0 and 200 ms close at min(500, 2000) = 500 ms; a change every
  // 250 ms keeps moving the quiet end, but the burst still closes at 2000 ms.
  return std::min(last_ + quiet_, first_ + max_);
}

std::optional<std::string> ChangeCoalescer::Take(Clock::time_point now) {
  auto due = Due();
  if (!due || now < *due) return std::nullopt;
  // A long burst (a whole interface coming up) stays one readable line.
  constexpr size_t kShown = 3;
  std::string text;
  for (size_t i = 0; i < pending_.size() && i < kShown; ++i) text += (i ? ", " : "") + pending_[i];
  // Five changes read "a, b, c and 2 more". Clearing pending_ returns each report once and makes
  // the next Add open a new burst.
  if (pending_.size() > kShown) text += Format(" and %d more", pending_.size() - kShown);
  pending_.clear();
  return text;
}

std::optional<std::string> SleepDetector::Observe(ClockReading now) {
  // The new reading is stored before any check, so each comparison spans only the gap since the
  // previous call.
  auto last = std::exchange(last_, now);
  if (!last) return std::nullopt;
  const auto awake = now.monotonic - last->monotonic;
  // Boot-time gain minus monotonic gain is the time the host spent asleep.
  const auto slept = (now.boot - last->boot) - awake;
  auto rounded = [](std::chrono::nanoseconds d) { return FormatDuration(std::chrono::round<std::chrono::seconds>(d)); };
  if (slept > jump_) return Format("host slept for %s", rounded(slept));
  // With a 1 s tick and a 5 s jump, a 7 s monotonic gap reports a 6 s freeze, while a 6 s gap
  // reports nothing, because 5 s is not more than 5 s.
  if (awake - tick_ > jump_) return Format("process was frozen for %s", rounded(awake - tick_));
  return std::nullopt;
}

}  // namespace tavrin::platform
