// One ICMPv4 echo to a mesh address, matched by identifier and sequence so that concurrent
// pings do not take each other's replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::localapi {

// No matching reply before the time-out.
extern const Error ErrPingTimeout;  // "ping timeout"

// An echo request (type 8) with the checksum filled in.
std::vector<uint8_t> EchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> data);
// Whether msg is an echo reply (type 0) carrying id and seq.
bool IsEchoReply(std::span<const uint8_t> msg, uint16_t id, uint16_t seq);

// The round trip of one echo to address (IPv4 text).
Result<std::chrono::nanoseconds> PingICMP(const std::string& address, std::chrono::nanoseconds timeout);

}  // namespace tavrin::localapi
