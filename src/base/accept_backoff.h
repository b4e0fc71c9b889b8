// What every accept loop does when the system is out of descriptors or memory: wait a
// growing, bounded while and accept again, instead of ending (clients would then queue in
// the backlog of a socket nobody accepts on) or retrying at once (a busy loop that floods
// the log).
#pragma once

#include <chrono>
#include <cstdint>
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
  static constexpr std::chrono::milliseconds kFirstDelay{5};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};

  // prefix starts the log lines, e.g. "[local-api]".
  explicit AcceptBackoff(std::string prefix) : prefix_(std::move(prefix)) {}

  // After a transient failure ("accept: too many open files"): how long to wait before the
  // next accept. Only the first failure of an episode is logged.
  std::chrono::milliseconds Failed(std::string_view reason);
  // After an accept that worked: ends an episode, logging how long it lasted.
  void Succeeded();

 private:
  std::string prefix_;
  std::chrono::milliseconds delay_{0};
  uint64_t failures_ = 0;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace tavrin
