// Whatever state.json holds: decoding never crashes, and what decodes is written back to text
// that decodes to the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::client;
  auto state = DecodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  auto again = DecodeState(EncodeState(*state));
  if (!again || !(*again == *state)) __builtin_trap();
  return 0;
}
