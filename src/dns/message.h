// DNS messages over ldns: owned packets, wire conversion, replies and records from zone text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// ldns defines bool, true and false as macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT
#include <ldns/ldns.h>

#include "base/error.h"

namespace tavrin::dns {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

Result<Pkt> Unpack(std::span<const uint8_t> wire);
// Wire form, compressing names only against identical spellings (an answer keeps its own case).
Result<std::vector<uint8_t>> Pack(const ldns_pkt* msg);

// The reply skeleton for a request: same id and opcode, the response flag, for standard queries
// the recursion-desired and checking-disabled bits, success, and the first question.
Pkt NewReply(const ldns_pkt* request);

// Adds the record written as one zone-file line to the answer section.
Status AddAnswer(ldns_pkt* msg, const std::string& zoneLine);

// A domain name in presentation form with its trailing dot ("laptop.mesh.internal.").
std::string NameText(const ldns_rdf* name);

}  // namespace tavrin::dns
