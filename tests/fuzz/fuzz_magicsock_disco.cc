// Arbitrary datagrams through the disco parser and verifier, and frames built from the input's
// fields: those parse back to the same fields, and no single changed byte survives both checks.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "magicsock/disco.h"

using namespace tavrin::magicsock;

namespace {

const DiscoKey kKey = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};

uint64_t Read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto header = parseDisco(in);
  bool authentic = static_cast<bool>(verifyDisco(in, kKey));
  if (header && (!isDiscoFrame(in) || size != kDiscoFrameSize)) std::abort();
  if (authentic && size != kDiscoFrameSize) std::abort();

  // type, send time, echo, the byte to change and how, then the node key text.
  if (size < 19) return 0;
  DiscoType type = (data[0] & 1) ? DiscoType::Ping : DiscoType::Pong;
  uint64_t sendTime = Read64(data + 1), echo = Read64(data + 9);
  size_t at = data[17] % kDiscoFrameSize;
  uint8_t flip = data[18] ? data[18] : 1;
  std::string_view nodeKey(reinterpret_cast<const char*>(data + 19), size - 19);

  DiscoFrame frame = encodeDisco(nodeKey, type, sendTime, echo, kKey);
  auto parsed = parseDisco(frame);
  if (!parsed || !verifyDisco(frame, kKey)) std::abort();
  if (parsed->type != type || parsed->sendTime != sendTime || parsed->echo != echo ||
      parsed->sender != KeyHash(nodeKey)) {
    std::abort();
  }
  frame[at] ^= flip;
  if (parseDisco(frame) && verifyDisco(frame, kKey)) std::abort();
  return 0;
}
