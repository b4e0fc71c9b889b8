/*
 * Reads and writes the fixed byte layouts of the four message formats. Each message starts with
 * its type as a little-endian 32-bit word. ClassifyMessage picks the type from that word and the
 * datagram length. Each Parse function checks both again through HasHeader before a Cursor walks
 * the fields in wire order, so the Cursor's unchecked reads stay inside the buffer. Serialize
 * mirrors each parse with a Writer over an array of the exact message size, while transport
 * datagrams are read only through their 16-byte header accessors.
 */
#include "wg/messages.h"

#include <algorithm>
#include <cstring>

namespace tavrin::wg {
namespace {

// Sequential reader/writer over a fixed-size message.
struct Cursor {
  // Advanced by each Take; no bound is kept, so callers must have checked the length first.
  const uint8_t* p;
  template <size_t N>
  void Take(std::array<uint8_t, N>& out) {
    std::memcpy(out.data(), p, N);
    p += N;
  }
  uint32_t Take32() {
    uint32_t v = GetLE32(p);
    p += 4;
    return v;
  }
};
struct Writer {
  uint8_t* p;
  template <size_t N>
  void Put(const std::array<uint8_t, N>& in) {
    std::memcpy(p, in.data(), N);
    p += N;
  }
  void Put32(uint32_t v) {
    PutLE32(p, v);
    p += 4;
  }
};

// The length must match exactly, not just reach a minimum: a datagram one byte longer than the
// format is rejected.
bool HasHeader(Bytes in, MessageType type, size_t size) {
  return in.size() == size && GetLE32(in.data()) == static_cast<uint32_t>(type);
}

}  // namespace

std::optional<MessageType> ClassifyMessage(Bytes d) {
  if (d.size() < 4) return std::nullopt;
  switch (GetLE32(d.data())) {
    case 1: if (d.size() == kInitiationSize) return MessageType::Initiation; break;
    case 2: if (d.size() == kResponseSize) return MessageType::Response; break;
    case 3: if (d.size() == kCookieReplySize) return MessageType::CookieReply; break;
    // Transport alone has a variable length: a header plus at least one tag, since the payload may
    // be empty.
    case 4: if (d.size() >= kTransportMinSize) return MessageType::Transport; break;
  }
  return std::nullopt;
}

bool ParseInitiation(Bytes in, InitiationMessage& m) {
  if (!HasHeader(in, MessageType::Initiation, kInitiationSize)) return false;
  Cursor c{in.data() + 4};
  m.sender = c.Take32();
  c.Take(m.ephemeral);
  c.Take(m.encryptedStatic);
  c.Take(m.encryptedTimestamp);
  c.Take(m.mac1);
  c.Take(m.mac2);
  return true;
}

bool ParseResponse(Bytes in, ResponseMessage& m) {
  if (!HasHeader(in, MessageType::Response, kResponseSize)) return false;
  Cursor c{in.data() + 4};
  m.sender = c.Take32();
  m.receiver = c.Take32();
  c.Take(m.ephemeral);
  c.Take(m.encryptedNothing);
  c.Take(m.mac1);
  c.Take(m.mac2);
  return true;
}

bool ParseCookieReply(Bytes in, CookieReplyMessage& m) {
  if (!HasHeader(in, MessageType::CookieReply, kCookieReplySize)) return false;
  Cursor c{in.data() + 4};
  m.receiver = c.Take32();
  c.Take(m.nonce);
  c.Take(m.encryptedCookie);
  return true;
}

void Serialize(const InitiationMessage& m, std::array<uint8_t, kInitiationSize>& out) {
  Writer w{out.data()};
  w.Put32(static_cast<uint32_t>(MessageType::Initiation));
  w.Put32(m.sender);
  w.Put(m.ephemeral);
  w.Put(m.encryptedStatic);
  w.Put(m.encryptedTimestamp);
  w.Put(m.mac1);
  w.Put(m.mac2);
}

void Serialize(const ResponseMessage& m, std::array<uint8_t, kResponseSize>& out) {
  Writer w{out.data()};
  w.Put32(static_cast<uint32_t>(MessageType::Response));
  w.Put32(m.sender);
  w.Put32(m.receiver);
  w.Put(m.ephemeral);
  w.Put(m.encryptedNothing);
  w.Put(m.mac1);
  w.Put(m.mac2);
}

void Serialize(const CookieReplyMessage& m, std::array<uint8_t, kCookieReplySize>& out) {
  Writer w{out.data()};
  w.Put32(static_cast<uint32_t>(MessageType::CookieReply));
  w.Put32(m.receiver);
  w.Put(m.nonce);
  w.Put(m.encryptedCookie);
}

void WriteTransportHeader(uint8_t* out, uint32_t receiver, uint64_t counter) {
  PutLE32(out, static_cast<uint32_t>(MessageType::Transport));
  PutLE32(out + 4, receiver);
  // The 64-bit counter goes out as two little-endian words, low word first, which is the same as
  // one little-endian 64-bit value.
  PutLE32(out + 8, static_cast<uint32_t>(counter));
  PutLE32(out + 12, static_cast<uint32_t>(counter >> 32));
}

// There is no length check here: the caller must pass at least a header's worth of bytes, as
// ClassifyMessage ensures for Transport.
uint32_t TransportReceiver(const uint8_t* d) { return GetLE32(d + 4); }
uint64_t TransportCounter(const uint8_t* d) {
  return uint64_t{GetLE32(d + 8)} | uint64_t{GetLE32(d + 12)} << 32;
}

std::array<uint8_t, kTimestampSize> Tai64n(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(ns / 1000000000);
  // Clearing the low 24 bits rounds down to a multiple of 16,777,216 ns. For t 1.5 s after the
  // epoch, 500,000,000 becomes 486,539,264 and secs is 2^62 + 11.
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000) & ~((uint32_t{1} << 24) - 1);
  std::array<uint8_t, kTimestampSize> out;
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace tavrin::wg
