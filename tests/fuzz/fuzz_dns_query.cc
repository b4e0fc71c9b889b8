// Any datagram the resolver would answer gets exactly one reply that parses and echoes the id.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dns/magicdns.h"

namespace {

using namespace tavrin::dns;

class OneReply : public ReplyWriter {
 public:
  void Write(std::span<const uint8_t> wire) override { replies.emplace_back(wire.begin(), wire.end()); }
  std::vector<std::vector<uint8_t>> replies;
};

MagicDNS& Resolver() {
  // No upstreams: forwarding ends in SERVFAIL without touching the network.
  static MagicDNS* dns = [] {
    auto* d = new MagicDNS("127.0.0.1:0", std::make_shared<NetMap>(std::vector<std::string>{}, "mesh.internal"));
    d->UpdateNetMap({{"laptop", "100.64.0.7"}, {"six", "fd7a::7"}, {"a;b(c)", "100.64.0.8"}});
    return d;
  }();
  return *dns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = Unpack({data, size});
  if (!request || ldns_pkt_qr(request->get())) return 0;
  OneReply w;
  Resolver().handleQuery(w, request->get());
  if (w.replies.size() != 1) std::abort();
  auto reply = Unpack(w.replies[0]);
  if (!reply || ldns_pkt_id(reply->get()) != ldns_pkt_id(request->get())) std::abort();
  return 0;
}
