/*
 * Runs the relay reconnect loop through ReconnectHost and formats its log lines. RunConnectionLoop
 * alternates between a time-limited connect attempt and waiting for that session's loss. It tracks
 * when the link went down and how many attempts failed, so it logs once per outage and once on
 * recovery. The delay doubles up to backoff.max after each failure or short session. It returns to
 * backoff.initial after a stable session or a fresh start.
 */
#include "relay/reconnect.h"

#include <algorithm>
#include <random>

#include "base/format.h"
#include "base/timefmt.h"
#include "relay/errors.h"

namespace tavrin::relay {

namespace {

using std::chrono::nanoseconds;

std::string UTCSeconds(std::chrono::system_clock::time_point t) {
  std::tm tm = ToUTC(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A refused handshake with an expired token will not get better by retrying: say why.
void explainRefusal(ReconnectHost& host, const Error& err) {
  if (!IsHandshakeFailure(err)) return;
  auto expiry = host.TokenExpiry();
  if (!expiry || *expiry >= host.WallNow()) return;
  host.Log(Format(
      "handshake refused and the membership token expired at %s: the control plane has not issued a fresh one, so "
      "reconnects will keep failing until it does",
      UTCSeconds(*expiry)));
}

}  // namespace

nanoseconds jitter(nanoseconds d) {
  if (d <= nanoseconds::zero()) return nanoseconds::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, d.count() / 2);
  // For d = 10 s the result lies between 5 s and 10 s inclusive.
  return d / 2 + nanoseconds(extra(rng));
}

void RunConnectionLoop(const Context& ctx, ReconnectHost& host, std::string_view serverAddr, const Backoff& backoff) {
  const std::string server(serverAddr);
  nanoseconds delay = backoff.initial;
  std::optional<ReconnectHost::SteadyTime> downSince;
  int failures = 0;
  for (;;) {
    if (ctx.Done() || host.Closed()) return;
    // Each attempt gets its own deadline from attemptBudget, cancelled as soon as Connect returns.
    auto [attempt, cancel] = WithTimeout(ctx, backoff.attemptBudget);
    Status connected = host.Connect(attempt);
    cancel();
    if (!connected) {
      // A failure that comes from the outer context ending is neither logged nor retried.
      if (ctx.Done()) return;
      const Error& err = connected.error();
      if (!downSince) downSince = host.Now();
      // Only the first failure of an outage is logged; later ones are only counted and reported in
      // the recovery line.
      if (failures == 0) {
        host.Log(IsHandshakeFailure(err) ? Format("%s refused the session: %v (retrying)", server, err)
                                         : Format("%s unreachable: %v (retrying)", server, err));
      }
      explainRefusal(host, err);
      if (!host.Sleep(ctx, host.Jitter(delay))) return;
      ++failures;
    } else {
      auto since = host.Now();
      if (downSince) {
        host.Recovered();
        auto down = std::chrono::round<std::chrono::seconds>(since - *downSince);
        host.Log(Format("connected to %s after %s down (%d failed attempts)", server, FormatDuration(down), failures));
      } else {
        host.Log(Format("connected to %s", server));
      }
      if (!host.WaitLost(ctx)) return;
      auto lifetime = host.Now() - since;
      downSince = host.Now();
      host.Log(Format("session to %s lost after %s; reconnecting", server,
                      FormatDuration(std::chrono::round<std::chrono::milliseconds>(lifetime))));
      // TakeFreshStart is consulted only for a short session, since a long one resets anyway.
      if (lifetime >= backoff.stableSession || host.TakeFreshStart()) {
        delay = backoff.initial;
        failures = 0;
        continue;
      }
      if (!host.Sleep(ctx, host.Jitter(delay))) return;
      failures = 0;
    }
    // After a failure or short session with the defaults, the delay goes 1, 2, 4, 8, 16, then
    // stays at 30 s, each one jittered.
    delay = host.TakeFreshStart() ? backoff.initial : std::min(delay * 2, backoff.max);
  }
}

}  // namespace tavrin::relay
