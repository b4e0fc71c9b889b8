/*
 * Converts DNS messages between wire bytes and ldns packets, builds reply skeletons, and adds
 * answer records parsed from zone-file text. Pack encodes with its own compression tree ordered by
 * CompareSpelling, so a name is compressed only against an earlier byte-identical name. The buffer
 * and the tree are released on every return path by their unique_ptr deleters. Unpack and NewReply
 * hand back Pkt owners, so callers free no packet by hand.
 */
#include "dns/message.h"

#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace tavrin::dns {
namespace {

// ldns's own compression matches names ignoring case, so an answer would be written as a pointer
// to the question and take the asker's spelling. Here only identical spellings are shared.
int CompareSpelling(const void* a, const void* b) {
  const auto* x = static_cast<const ldns_rdf*>(a);
  const auto* y = static_cast<const ldns_rdf*>(b);
  // Shorter wire names sort first, and only names of equal length are compared byte by byte, so
  // "Laptop" and "laptop" stay distinct keys and never share a pointer.
  if (ldns_rdf_size(x) != ldns_rdf_size(y)) return ldns_rdf_size(x) < ldns_rdf_size(y) ? -1 : 1;
  return std::memcmp(ldns_rdf_data(x), ldns_rdf_data(y), ldns_rdf_size(x));
}

// Releases a node's name and then the node itself, so that afterwards ldns_rbtree_free only has
// the tree to free.
void FreeCompressionNode(ldns_rbnode_t* node, void*) {
  ldns_rdf_deep_free(static_cast<ldns_rdf*>(const_cast<void*>(node->key)));
  std::free(node);
}

struct CompressionFree {
  void operator()(ldns_rbtree_t* names) const {
    // Post-order visits children before their parent, so no freed node is read again during the
    // walk.
    ldns_traverse_postorder(names, FreeCompressionNode, nullptr);
    ldns_rbtree_free(names);
  }
};

}  // namespace

Result<Pkt> Unpack(std::span<const uint8_t> wire) {
  ldns_pkt* msg = nullptr;
  const ldns_status st = ldns_wire2pkt(&msg, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) return Fail(Format("dns: malformed message: %s", ldns_get_errorstr_by_id(st)));
  return Pkt(msg);
}

Result<std::vector<uint8_t>> Pack(const ldns_pkt* msg) {
  // LDNS_MAX_PACKETLEN bounds the encoded message; a larger one fails below instead of being cut
  // short.
  std::unique_ptr<ldns_buffer, decltype(&ldns_buffer_free)> buf(ldns_buffer_new(LDNS_MAX_PACKETLEN), ldns_buffer_free);
  std::unique_ptr<ldns_rbtree_t, CompressionFree> names(ldns_rbtree_create(CompareSpelling));
  if (!buf || !names) return Fail("dns: cannot encode message: out of memory");
  ldns_status st = ldns_pkt2buffer_wire_compress(buf.get(), msg, names.get());
  // The encoder can return OK while the buffer has recorded its own error, such as running out of
  // room, so the buffer's status is checked as well.
  if (st == LDNS_STATUS_OK) st = ldns_buffer_status(buf.get());
  if (st != LDNS_STATUS_OK) return Fail(Format("dns: cannot encode message: %s", ldns_get_errorstr_by_id(st)));
  const uint8_t* wire = ldns_buffer_begin(buf.get());
  // Only the bytes written, up to the buffer position, are copied, not the whole capacity.
  return std::vector<uint8_t>(wire, wire + ldns_buffer_position(buf.get()));
}

Pkt NewReply(const ldns_pkt* request) {
  Pkt reply(ldns_pkt_new());
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(request));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(request));
  // Other opcodes keep the rd and cd bits as ldns_pkt_new left them.
  if (ldns_pkt_get_opcode(request) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(request));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(request));
  }
  ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NOERROR);
  const ldns_rr_list* questions = ldns_pkt_question(request);
  // A request with no question gives a reply with an empty question section; of several questions
  // only the first is copied.
  if (questions != nullptr && ldns_rr_list_rr_count(questions) > 0) {
    // The reply owns what it holds, so it gets its own copy of the question.
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, 0)));
  }
  return reply;
}

Status AddAnswer(ldns_pkt* msg, const std::string& zoneLine) {
  ldns_rr* rr = nullptr;
  // TTL 0 is the default, and there is no origin or previous owner, so the line has to carry its
  // own owner name.
  const ldns_status st = ldns_rr_new_frm_str(&rr, zoneLine.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) return Fail(Format("dns: bad record %q: %s", zoneLine, ldns_get_errorstr_by_id(st)));
  // The packet takes ownership of rr.
  ldns_pkt_push_rr(msg, LDNS_SECTION_ANSWER, rr);
  return {};
}

std::string NameText(const ldns_rdf* name) {
  char* text = ldns_rdf2str(name);
  // ldns_rdf2str returns malloc'd text, freed here; when it fails, the result is "".
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace tavrin::dns
