#include "dns/message.h"

#include <cstdlib>

#include "base/format.h"

namespace tavrin::dns {

Result<Pkt> Unpack(std::span<const uint8_t> wire) {
  ldns_pkt* msg = nullptr;
  const ldns_status st = ldns_wire2pkt(&msg, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) return Fail(Format("dns: malformed message: %s", ldns_get_errorstr_by_id(st)));
  return Pkt(msg);
}

Result<std::vector<uint8_t>> Pack(const ldns_pkt* msg) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  const ldns_status st = ldns_pkt2wire(&wire, msg, &size);
  if (st != LDNS_STATUS_OK) return Fail(Format("dns: cannot encode message: %s", ldns_get_errorstr_by_id(st)));
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

Pkt NewReply(const ldns_pkt* request) {
  Pkt reply(ldns_pkt_new());
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(request));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(request));
  if (ldns_pkt_get_opcode(request) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(request));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(request));
  }
  ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NOERROR);
  const ldns_rr_list* questions = ldns_pkt_question(request);
  if (questions != nullptr && ldns_rr_list_rr_count(questions) > 0) {
    // The reply owns what it holds, so it gets its own copy of the question.
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, 0)));
  }
  return reply;
}

Status AddAnswer(ldns_pkt* msg, const std::string& zoneLine) {
  ldns_rr* rr = nullptr;
  const ldns_status st = ldns_rr_new_frm_str(&rr, zoneLine.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) return Fail(Format("dns: bad record %q: %s", zoneLine, ldns_get_errorstr_by_id(st)));
  ldns_pkt_push_rr(msg, LDNS_SECTION_ANSWER, rr);
  return {};
}

std::string NameText(const ldns_rdf* name) {
  char* text = ldns_rdf2str(name);
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace tavrin::dns
