/*
 * Keeps STUN transactions by ID with their send time, and the public endpoint from the last
 * accepted answer.
 */
#include "magicsock/stun_state.h"

#include "base/format.h"

namespace tavrin::magicsock {

namespace {

constexpr auto kSTUNTransactionLifetime = std::chrono::seconds(60);

}  // namespace

void STUNState::recordSent(const STUNTxID& txID, Clock::time_point now) {
  stunPending_[txID] = now;
  // Pruning happens only on sends; the entry just added has age zero and always survives.
  std::erase_if(stunPending_, [&](const auto& entry) { return now - entry.second > kSTUNTransactionLifetime; });
}

bool STUNState::handleSTUNResponse(const STUNResponse& resp, const Logf& logf) {
  auto pending = stunPending_.find(resp.txID);
  if (pending == stunPending_.end()) return false;
  stunPending_.erase(pending);
  if (resp.mapped != stunAddr_ && logf) logf(Format("public endpoint is %s", resp.mapped.String()));
  stunAddr_ = resp.mapped;
  return true;
}

void STUNState::reset() {
  stunPending_.clear();
  stunAddr_ = {};
}

}  // namespace tavrin::magicsock
