/*
 * Implements TestUpstream. The constructor binds the socket and queues the first receive before
 * starting the thread, so io_context::run has work and does not return at once. Each datagram is
 * counted, parsed, and given a TXT answer for its first question. That question is reported to
 * onQuery as name plus type, the reply is sent only in answer mode, and then the next receive is
 * queued.
 */
#include "test_upstream.h"

#include <stdexcept>

#include "base/format.h"
#include "base/netip.h"
#include "dns/endpoint.h"
#include "dns/message.h"

namespace tavrin::dns::testing {
namespace asio = boost::asio;

TestUpstream::TestUpstream(Mode mode, const std::string& listen, std::function<void(const std::string&)> onQuery)
    : mode_(mode), onQuery_(std::move(onQuery)) {
  const auto ap = netip::AddrPort::Parse(listen);
  if (!ap) throw std::runtime_error("bad upstream address " + listen);
  const auto ep = ToEndpoint(*ap);
  sock_.open(ep.protocol());
  sock_.bind(ep);
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

TestUpstream::~TestUpstream() {
  // stop makes run return, and join waits for the thread before the socket and buffer are
  // destroyed.
  io_.stop();
  thread_.join();
}

std::string TestUpstream::Address() const { return FromEndpoint(sock_.local_endpoint()).String(); }

void TestUpstream::receive() {
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, size_t n) {
    // Any error, including cancellation at shutdown, ends the receive loop without queuing another
    // receive.
    if (ec) return;
    // Counted before parsing, so unparsable datagrams count too.
    queries_.fetch_add(1);
    auto request = Unpack({buf_.data(), n});
    if (request) {
      Pkt reply = NewReply(request->get());
      const ldns_rr_list* qs = ldns_pkt_question(request->get());
      std::string question;
      if (ldns_rr_list_rr_count(qs) > 0) {
        const ldns_rr* q = ldns_rr_list_rr(qs, 0);
        question = NameText(ldns_rr_owner(q));
        (void)AddAnswer(reply.get(), Format("%s 60 IN TXT \"upstream\"", question));
        // ldns_rr_type2str returns allocated text, which is freed right after it is copied.
        char* type = ldns_rr_type2str(ldns_rr_get_type(q));
        question += Format(" %s", type);
        free(type);
      }
      if (onQuery_) onQuery_(question);
      if (mode_ == Mode::kAnswer) {
        if (auto wire = Pack(reply.get())) sock_.send_to(asio::buffer(*wire), from_);
      }
    }
    receive();
  });
}

}  // namespace tavrin::dns::testing
