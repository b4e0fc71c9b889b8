// STUN Binding messages (RFC 5389) as the socket layer speaks them: a bare 20-byte request
// with a random transaction ID, and the mapped address in a success response. The two
// responder helpers serve the development control plane.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace tavrin::magicsock {

using STUNTxID = std::array<uint8_t, 12>;

inline constexpr size_t kSTUNHeaderSize = 20;

// At least a header, first byte below 64 and the magic cookie at bytes 4 to 7: what tells
// STUN apart from disco and WireGuard on the shared socket.
bool isSTUNMessage(std::span<const uint8_t> datagram);

struct STUNRequest {
  std::array<uint8_t, kSTUNHeaderSize> packet;
  STUNTxID txID;
};

// A Binding Request without attributes; fails only when the random source does.
Result<STUNRequest> newSTUNRequest();

struct STUNResponse {
  netip::AddrPort mapped;  // unmapped to IPv4 where it was IPv4-mapped
  STUNTxID txID;
};

// The first usable MAPPED-ADDRESS or XOR-MAPPED-ADDRESS of a Binding Success Response.
// Errors: "magicsock: not a STUN message", "magicsock: truncated STUN message",
// "magicsock: STUN response has no mapped address".
Result<STUNResponse> parseSTUNResponse(std::span<const uint8_t> datagram);

// One address attribute's value; xored for XOR-MAPPED-ADDRESS, whose mask is the magic
// cookie followed by the transaction ID.
Result<netip::AddrPort> parseMappedAddr(std::span<const uint8_t> value, bool xored, const STUNTxID& txID);

// The transaction ID of a well-formed Binding Request (attributes are not interpreted);
// nothing for any other datagram, responses included, so two responders never ping-pong.
std::optional<STUNTxID> parseSTUNBindingRequest(std::span<const uint8_t> datagram);

// The Binding Success Response telling the requester its address as XOR-MAPPED-ADDRESS.
std::vector<uint8_t> stunBindingResponse(const STUNTxID& txID, const netip::AddrPort& mapped);

}  // namespace tavrin::magicsock
