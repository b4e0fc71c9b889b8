// MAC1/MAC2 and cookie replies: the responder's defence against handshake floods.
#pragma once

#include <chrono>

#include "base/mutex.h"
#include "wg/messages.h"
#include "wg/primitives.h"
#include "wg/timers.h"

namespace tavrin::wg {

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// Responder side, one per device, keyed by our own public key.
class CookieChecker {
 public:
  void Init(const Key& localPublic);
  // `msg` is a whole initiation or response; MAC1 covers everything before it.
  bool CheckMac1(Bytes msg) const;
  // MAC2 with the cookie of the sender's address (`source` = the endpoint's bytes).
  bool CheckMac2(Bytes msg, Bytes source, Clock::time_point now);
  // A cookie reply to `msg` (whose MAC1 is valid) for the sender's index and address.
  void CreateReply(Bytes msg, uint32_t receiver, Bytes source, Clock::time_point now,
                   CookieReplyMessage& out);

 private:
  MacValue CookieFor(Bytes source, Clock::time_point now) REQUIRES(mu_);
  mutable Mutex mu_;
  Key mac1Key_ GUARDED_BY(mu_){};
  Key cookieKey_ GUARDED_BY(mu_){};
  Key secret_ GUARDED_BY(mu_){};
  Clock::time_point secretSet_ GUARDED_BY(mu_){};
  bool hasSecret_ GUARDED_BY(mu_) = false;
};

// Initiator side, one per peer, keyed by the peer's public key.
class CookieGenerator {
 public:
  void Init(const Key& remotePublic);
  // Writes MAC1 and MAC2 (zeros without a fresh cookie) into the last 32 bytes of `msg`.
  void AddMacs(std::span<uint8_t> msg, Clock::time_point now);
  // Takes the cookie from a reply to the last message we sent; false when it does not open.
  bool ConsumeReply(const CookieReplyMessage& reply, Clock::time_point now);

 private:
  Mutex mu_;
  Key mac1Key_ GUARDED_BY(mu_){};
  Key cookieKey_ GUARDED_BY(mu_){};
  MacValue cookie_ GUARDED_BY(mu_){};
  Clock::time_point cookieSet_ GUARDED_BY(mu_){};
  bool hasCookie_ GUARDED_BY(mu_) = false;
  MacValue lastMac1_ GUARDED_BY(mu_){};
  bool hasLastMac1_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::wg
