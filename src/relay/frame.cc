/*
 * Builds outgoing frame headers and splits a received byte stream into frames. A header is laid
 * out as type at byte 0, the 8-byte hash at bytes 1 to 8, and a big-endian length at bytes 9 and
 * 10. FrameBuffer holds the unread bytes between start_ and end_ in one fixed buffer. Space
 * compacts them when room runs short, and ReadFrame advances start_ past each whole frame.
 */
#include "relay/frame.h"

#include <algorithm>
#include <cstring>

namespace tavrin::relay {

Result<FrameHeader> PacketHeader(const KeyHashBytes& to, size_t payloadSize) {
  if (payloadSize > kMaxPayload) return Fail("relay: payload too large");
  FrameHeader h;
  h[0] = kFramePacket;
  std::copy(to.begin(), to.end(), h.begin() + 1);
  // Big-endian: a 1500-byte payload stores 0x05 then 0xDC.
  h[9] = static_cast<uint8_t>(payloadSize >> 8);
  h[10] = static_cast<uint8_t>(payloadSize);
  return h;
}

FrameHeader KeepaliveFrame() {
  FrameHeader h{};
  h[0] = kFrameKeepalive;
  return h;
}

// Capacity is raised to at least one largest frame, so compaction always leaves room for one.
FrameBuffer::FrameBuffer(size_t capacity)
    : buf_(std::make_unique_for_overwrite<uint8_t[]>(std::max(capacity, kMaxFrameSize))),
      size_(std::max(capacity, kMaxFrameSize)) {}

std::span<uint8_t> FrameBuffer::Space() {
  // Move the unread tail to the front once the free room could not take a whole frame, so a
  // frame of the largest size always fits.
  if (size_ - end_ < kMaxFrameSize && start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.get() + end_, size_ - end_};
}

// Clamped so end_ never passes the buffer's end, whatever n the reader reports.
void FrameBuffer::Commit(size_t n) { end_ = std::min(end_ + n, size_); }

std::optional<Frame> FrameBuffer::ReadFrame() {
  size_t have = end_ - start_;
  if (have < kFrameHeaderSize) return std::nullopt;
  const uint8_t* p = buf_.get() + start_;
  size_t len = (size_t{p[9]} << 8) | p[10];
  if (have < kFrameHeaderSize + len) return std::nullopt;
  Frame f;
  f.Type = p[0];
  std::copy_n(p + 1, f.Hash.size(), f.Hash.begin());
  f.Payload = {p + kFrameHeaderSize, len};
  f.Whole = {p, kFrameHeaderSize + len};
  start_ += kFrameHeaderSize + len;
  // An emptied buffer rewinds to offset 0, so the next Space call needs no memmove.
  if (start_ == end_) start_ = end_ = 0;
  return f;
}

}  // namespace tavrin::relay
