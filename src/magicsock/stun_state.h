// The socket layer's STUN bookkeeping: the transactions in flight and the public endpoint
// the answers give. Not locked itself; the owner guards it with its own lock and passes the
// clock reading in.
#pragma once

#include <map>

#include "base/netip.h"
#include "magicsock/clock.h"
#include "magicsock/logf.h"
#include "magicsock/stun.h"

namespace tavrin::magicsock {

class STUNState {
 public:
  // A request just sent at now. Transactions sent more than 60 seconds before now are
  // forgotten here, so their late answers are ignored.
  void recordSent(const STUNTxID& txID, Clock::time_point now);

  // An answer to a pending transaction ends it and becomes the public endpoint; a change of
  // address logs "public endpoint is %s" once. Anything else is ignored silently. True when
  // the answer was accepted. Parsed by the caller, before it takes its lock.
  bool handleSTUNResponse(const STUNResponse& resp, const Logf& logf);

  // The public endpoint; invalid until the first accepted answer.
  netip::AddrPort PublicEndpoint() const { return stunAddr_; }

  // A new socket session starts without transactions or a public endpoint.
  void reset();

 private:
  std::map<STUNTxID, Clock::time_point> stunPending_;
  netip::AddrPort stunAddr_;
};

}  // namespace tavrin::magicsock
