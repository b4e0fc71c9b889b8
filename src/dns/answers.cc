/*
 * Turns the resolver's forward and reverse tables into lookup maps and answers simple queries
 * straight from the raw datagram. Forward entries keep parsed address bytes. Reverse entries keep
 * the target name already in wire form, keyed by its in-addr.arpa name. AnswerQuery checks the
 * header, question and optional OPT record in place, builds the lower-cased name in a stack buffer
 * and looks it up. It then writes the reply into the caller's buffer through Writer. It returns 0
 * for anything it will not handle, and also when the reply does not fit.
 */
#include "dns/answers.h"

#include <algorithm>
#include <cstring>

#include "base/netip.h"
#include "dns/names.h"

namespace tavrin::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxName = 255;
constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeAAAA = 28, kTypeOPT = 41;
constexpr uint16_t kClassIN = 1;
constexpr uint8_t kRcodeNXDomain = 3;
constexpr std::string_view kReverseZone = "100.in-addr.arpa.";

// Big-endian read; the caller must first check that both bytes are within the message.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// "laptop.mesh.internal." in wire form; empty when a label is empty or too long.
std::vector<uint8_t> wireName(std::string_view name) {
  std::vector<uint8_t> out;
  // The trailing dot is dropped, so "a.b." and "a.b" encode alike; "laptop.mesh" becomes 6 laptop
  // 4 mesh 0, which is 13 bytes.
  if (name.ends_with('.')) name.remove_suffix(1);
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // Rejects a doubled, leading or inner empty label such as "a..b", and any label longer than a
    // length byte may encode.
    if (label.empty() || label.size() > 63) return {};
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  out.push_back(0);
  // The 255-byte limit counts the length bytes and the final zero; "" or "." yields just the root
  // byte {0}.
  if (out.size() > kMaxName) return {};
  return out;
}

// "7.0.64.100.in-addr.arpa." for 100.64.0.7; empty for an address outside 100.0.0.0/8.
std::string reverseName(std::string_view ip) {
  const auto addr = netip::Addr::Parse(ip);
  if (!addr || !addr->Is4() || addr->bytes()[0] != 100) return {};
  const auto& b = addr->bytes();
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + ".100.in-addr.arpa.";
}

bool plainByte(uint8_t c) {
  // Only letters, digits and hyphen are taken; any other byte in a label, such as an underscore,
  // makes AnswerQuery decline the query.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Appends to a fixed buffer; writes past its end are dropped and remembered.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void bytes(const uint8_t* p, size_t n) {
    // Written as n > size - pos so that pos + n cannot wrap; pos never passes the buffer size.
    if (n > out_.size() - pos_) {
      overflow_ = true;
      return;
    }
    std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  void u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    bytes(b, 2);
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Once any write has been dropped, this reports 0 even if later, smaller writes fitted, so a
  // partial reply is never sent.
  size_t size() const { return overflow_ ? 0 : pos_; }

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace

std::shared_ptr<const MeshAnswers> BuildAnswers(std::string_view domain,
                                               const std::map<std::string, std::string>& forward,
                                               const std::map<std::string, std::string>& reverse) {
  auto out = std::make_shared<MeshAnswers>();
  // The trailing dot matches the presentation form AnswerQuery builds; an empty domain leaves zone
  // empty, which turns off forward answers.
  if (!domain.empty()) out->zone = std::string(domain) + ".";
  out->byName.reserve(forward.size());
  for (const auto& [name, ip] : forward) AddForwardAnswer(*out, name, ip);
  out->byReverseName.reserve(reverse.size());
  for (const auto& [ip, name] : reverse) AddReverseAnswer(*out, ip, name);
  return out;
}

void AddForwardAnswer(MeshAnswers& answers, const std::string& name, std::string_view ip) {
  const auto addr = netip::Addr::Parse(ip);
  if (!addr) return;
  // Unparsable addresses are skipped; emplace keeps the earlier entry when a name is already
  // present.
  answers.byName.emplace(name, MeshAnswers::Address{addr->Is4(), addr->bytes()});
}

void AddReverseAnswer(MeshAnswers& answers, std::string_view ip, std::string_view name) {
  const std::string reverse = reverseName(ip);
  if (reverse.empty()) return;
  auto target = wireName(name);
  if (target.empty()) return;
  // An existing entry for the same reverse name is not replaced, so a changed name needs
  // RemoveAnswers first.
  answers.byReverseName.emplace(reverse, std::move(target));
}

void RemoveAnswers(MeshAnswers& answers, const std::string& name, std::string_view ip) {
  answers.byName.erase(name);
  // The reverse entry is removed by address alone, whichever name it pointed to.
  if (const std::string reverse = reverseName(ip); !reverse.empty()) answers.byReverseName.erase(reverse);
}

size_t AnswerQuery(std::span<const uint8_t> query, const MeshAnswers& answers, std::span<uint8_t> out) {
  const uint8_t* q = query.data();
  const size_t size = query.size();
  if (size < kHeaderSize) return 0;
  // A response, or an opcode other than a standard query.
  if ((q[2] & 0x80) || (q[2] & 0x78)) return 0;
  // Exactly one question, no answer or authority records, and at most one additional record.
  if (be16(q + 4) != 1 || be16(q + 6) != 0 || be16(q + 8) != 0 || be16(q + 10) > 1) return 0;

  // The question's name, lower-cased, in presentation form with its trailing dot.
  char text[kMaxName + 1];
  size_t textLen = 0;
  bool lower = true;
  size_t pos = kHeaderSize;
  for (;;) {
    // Checked before each length byte is read; compression pointers (0xC0 and up) fail the len >
    // 63 test below.
    if (pos >= size) return 0;
    const uint8_t len = q[pos];
    if (len == 0) break;
    // Leaves room in text for the label and its dot; a name whose text would pass 255 characters
    // is declined.
    if (len > 63 || pos + 1 + len > size || textLen + len + 1 > kMaxName) return 0;
    for (size_t i = 0; i < len; i++) {
      uint8_t c = q[pos + 1 + i];
      if (!plainByte(c)) return 0;
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<uint8_t>(c - 'A' + 'a');
        lower = false;
      }
      text[textLen++] = static_cast<char>(c);
    }
    text[textLen++] = '.';
    pos += 1 + len;
  }
  // A query for the root name is declined.
  if (textLen == 0) return 0;
  // nameEnd is one past the zero byte that ends the name, where type and class begin.
  const size_t nameStart = kHeaderSize, nameEnd = pos + 1;
  if (nameEnd + 4 > size) return 0;
  const uint16_t type = be16(q + nameEnd);
  if (be16(q + nameEnd + 2) != kClassIN) return 0;
  const size_t questionEnd = nameEnd + 4;
  if (be16(q + 10) == 1) {
    // One OPT record (root owner, type, class, TTL, RDATA length) and nothing after it.
    if (questionEnd + 11 > size || q[questionEnd] != 0 || be16(q + questionEnd + 1) != kTypeOPT) return 0;
    // The OPT record's RDATA length at offset 9 must end the message exactly; with no OPT, the
    // question must end it.
    if (questionEnd + 11 + be16(q + questionEnd + 9) != size) return 0;
  } else if (questionEnd != size) {
    return 0;
  }
  const std::string_view name(text, textLen);

  const MeshAnswers::Address* address = nullptr;
  const std::vector<uint8_t>* target = nullptr;
  // The address family must match the type: an A query for a name holding an IPv6 address gets no
  // answer and is marked NXDOMAIN.
  if ((type == kTypeA || type == kTypeAAAA) && !answers.zone.empty() && inZone(name, answers.zone)) {
    if (auto it = answers.byName.find(name); it != answers.byName.end() && it->second.is4 == (type == kTypeA)) {
      address = &it->second;
    }
  } else if (type == kTypePTR && inZone(name, kReverseZone)) {
    if (auto it = answers.byReverseName.find(name); it != answers.byReverseName.end()) target = &it->second;
  } else {
    return 0;
  }

  Writer w(out);
  const bool found = address || target;
  // Sets QR and copies RD from byte 2; byte 3 keeps only CD and adds rcode 3 when nothing was
  // found, so AA and RA stay clear.
  const uint8_t flags[2] = {static_cast<uint8_t>(0x80 | (q[2] & 0x01)),
                            static_cast<uint8_t>((q[3] & 0x10) | (found ? 0 : kRcodeNXDomain))};
  w.bytes(q, 2);
  w.bytes(flags, 2);
  // One question, zero or one answer, no authority records, and no additional records, so a
  // received OPT record is not echoed.
  w.u16(1);
  w.u16(found ? 1 : 0);
  w.u16(0);
  w.u16(0);
  // Echoes the question exactly as sent, including its letter case.
  w.bytes(q + nameStart, questionEnd - nameStart);
  if (!found) return w.size();
  // The answer's owner is the lower-cased name: a pointer to the question when spelt the same.
  if (lower) {
    // 0xC00C is a compression pointer to offset 12, where the question's name begins.
    w.u16(0xC000 | nameStart);
  } else {
    uint8_t owner[kMaxName + 1];
    // At most 256 bytes, because the parse loop capped the text at 255, so owner cannot overrun.
    const size_t ownerLen = nameEnd - nameStart;
    std::transform(q + nameStart, q + nameEnd, owner,
                   [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; });
    w.bytes(owner, ownerLen);
  }
  w.u16(type);
  w.u16(kClassIN);
  w.u32(kAnswerTTL);
  if (address) {
    const size_t n = address->is4 ? 4 : 16;
    w.u16(static_cast<uint16_t>(n));
    w.bytes(address->bytes.data(), n);
  } else {
    w.u16(static_cast<uint16_t>(target->size()));
    w.bytes(target->data(), target->size());
  }
  // Returns 0 when the reply overflowed out, which hands the query to the full path.
  return w.size();
}

}  // namespace tavrin::dns
