/*
 * Sends one ICMPv4 echo request and waits for the matching reply. A process-wide atomic counter
 * gives each ping its own sequence number, and the platform supplies the identifier. A reply from
 * another sender, or one carrying another identifier or sequence, is skipped. A single deadline
 * covers the send and every receive.
 */
#include "localapi/ping.h"

#include <atomic>

#include "base/format.h"
#include "base/netip.h"
#include "platform/icmp.h"

namespace tavrin::localapi {

const Error ErrPingTimeout = Error::Sentinel("ping timeout");

namespace {

// The first ping uses sequence 1. After 65535 the counter wraps, and the next ping uses 0.
std::atomic<uint16_t> lastSequence{0};

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as the high
// byte of a word, carries are folded back in, and the sum is complemented.
uint16_t checksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<uint8_t> EchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> data) {
  // Type 8, code 0 and a zero checksum placeholder, followed by the identifier and sequence in
  // network byte order. The checksum is computed over the whole message, payload included, and
  // then written into bytes 2 and 3.
  std::vector<uint8_t> m = {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
  m.insert(m.end(), data.begin(), data.end());
  const uint16_t sum = checksum(m);
  m[2] = uint8_t(sum >> 8);
  m[3] = uint8_t(sum);
  return m;
}

bool IsEchoReply(std::span<const uint8_t> msg, uint16_t id, uint16_t seq) {
  // Needs type 0, code 0 and at least the 8-byte header. The checksum of the reply is not checked.
  if (msg.size() < 8 || msg[0] != 0 || msg[1] != 0) return false;
  return (uint16_t(msg[4]) << 8 | msg[5]) == id && (uint16_t(msg[6]) << 8 | msg[7]) == seq;
}

Result<std::chrono::nanoseconds> PingICMP(const std::string& address, std::chrono::nanoseconds timeout) {
  auto addr = netip::Addr::Parse(address);
  // Only IPv4 text is accepted, and an IPv6 address is refused here.
  if (!addr || !addr->Is4()) return Fail(Errorf("invalid address %q", address));
  auto sock = platform::OpenICMPv4();
  if (!sock) return Fail(Errorf("icmp socket: %w", sock.error()));
  const uint16_t id = platform::EchoIdentifier();
  const uint16_t seq = static_cast<uint16_t>(lastSequence.fetch_add(1) + 1);
  static constexpr uint8_t kData[] = {'t', 'a', 'v', 'r', 'i', 'n'};
  const auto request = EchoRequest(id, seq, kData);

  const auto start = std::chrono::steady_clock::now();
  (*sock)->SetDeadline(start + timeout);
  if (auto sent = (*sock)->Send(request, *addr); !sent) return Fail(Errorf("send: %w", sent.error()));
  std::vector<uint8_t> buf(1500);
  for (;;) {
    auto got = (*sock)->Receive(buf);
    if (!got) {
      if (Is(got.error(), platform::ErrDeadline)) return Fail(ErrPingTimeout);
      return Fail(got.error());
    }
    if (got->from != *addr) continue;
    // The round trip is measured from just before the send until a matching reply is found.
    if (IsEchoReply(std::span(buf).first(got->size), id, seq)) return std::chrono::steady_clock::now() - start;
  }
}

}  // namespace tavrin::localapi
