// An arbitrary byte stream through the frame reader, cut into chunks whose sizes the input's
// first byte chooses: every frame read lies inside the stream and agrees with its own header,
// and together the frames never claim more bytes than arrived.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/frame.h"

using namespace tavrin::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t{data[0]} * 97 + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  FrameBuffer buf(kMaxFrameSize);
  size_t consumed = 0;
  for (size_t at = 0; at < stream.size();) {
    auto space = buf.Space();
    if (space.empty()) std::abort();
    size_t n = std::min({chunk, space.size(), stream.size() - at});
    std::copy_n(stream.begin() + at, n, space.begin());
    buf.Commit(n);
    at += n;
    while (auto f = buf.ReadFrame()) {
      size_t len = (size_t{f->Whole[9]} << 8) | f->Whole[10];
      if (f->Whole.size() != kFrameHeaderSize + len || f->Payload.size() != len) std::abort();
      if (f->Type != f->Whole[0] || !std::equal(f->Hash.begin(), f->Hash.end(), f->Whole.begin() + 1)) std::abort();
      if (!std::equal(f->Whole.begin(), f->Whole.end(), stream.begin() + consumed)) std::abort();
      consumed += f->Whole.size();
      if (consumed > at) std::abort();
    }
  }
  return 0;
}
