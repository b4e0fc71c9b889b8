// Arbitrary bytes as the server reads a hello, in the steps the parser asks for: it never asks
// for fewer bytes than it has or more than a hello can hold, and a hello it accepts encodes back
// to exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/handshake.h"

using namespace tavrin::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxHello = 4 + 1 + 2 + kMaxKeyLength + 2 + kMaxTokenLength;
  std::span<const uint8_t> in(data, size);
  size_t have = 0;
  for (;;) {
    auto parsed = ParseHello(in.first(have));
    if (!parsed) return 0;
    if (parsed->hello) {
      auto again = EncodeHello(parsed->hello->NodeKey, parsed->hello->Token);
      if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.begin() + have) || again->size() != have) {
        std::abort();
      }
      return 0;
    }
    if (parsed->NeedBytes <= have || parsed->NeedBytes > kMaxHello) std::abort();
    if (parsed->NeedBytes > size) return 0;
    have = parsed->NeedBytes;
  }
}
