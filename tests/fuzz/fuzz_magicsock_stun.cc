// Any datagram on the shared socket: a response that parses names a usable address that
// survives our own encoding; a request a responder would answer also passes the reader's test.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "magicsock/stun.h"

using namespace tavrin::magicsock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto resp = parseSTUNResponse(in)) {
    if (!isSTUNMessage(in)) std::abort();
    if (!resp->mapped.IsValid() || resp->mapped.addr.Is4In6()) std::abort();
    auto again = parseSTUNResponse(stunBindingResponse(resp->txID, resp->mapped));
    if (!again || again->mapped != resp->mapped || again->txID != resp->txID) std::abort();
  }
  if (parseSTUNBindingRequest(in) && !isSTUNMessage(in)) std::abort();
  return 0;
}
