// What every accept loop does when the system is out of descriptors or memory: wait a
// growing, bounded while and accept again, instead of ending (clients would then queue in
// the backlog of a socket nobody accepts on) or retrying at once (a busy loop that floods
// the log).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin {

enum class AcceptError {
  // The system is short of descriptors, buffers or memory (or a client left before it was
  // taken): wait, then accept again.
  kTransient,
  // The listening socket itself is unusable: give up, and close it so that clients are
  // refused rather than left in its backlog.
  kListener,
  // Only the connection being taken failed (network errors pending on it, say): accept the
  // next one at once.
  kConnection,
};
AcceptError ClassifyAcceptError(const std::error_code& ec);
// The same for an errno value, without the error categories' virtual calls.
AcceptError ClassifyAcceptError(int err);

// One accept loop's state, used from that loop's thread only.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{5};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};
  // A table hovering at its limit fails and succeeds by turns: one episode, which ends only
  // once accepts have gone this long without a failure.
  static constexpr std::chrono::milliseconds kCalm{2 * kMaxDelay};

  // prefix starts the log lines, e.g. "[local-api]".
  explicit AcceptBackoff(std::string prefix, std::function<Clock::time_point()> now = Clock::now)
      : prefix_(std::move(prefix)), now_(std::move(now)) {}

  // After a transient failure ("accept: too many open files"): how long to wait before the
  // next accept. Only the first failure of an episode is logged.
  std::chrono::milliseconds Failed(std::string_view reason);
  // After an accept that worked: the next failure waits briefly again; a calm episode ends,
  // logging how many accepts failed.
  void Succeeded();

 private:
  void end();

  std::string prefix_;
  std::function<Clock::time_point()> now_;
  std::chrono::milliseconds delay_{0};
  uint64_t failures_ = 0;
  Clock::time_point since_;
  Clock::time_point last_;
};

}  // namespace tavrin
