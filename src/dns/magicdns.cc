/*
 * Runs the mesh DNS server on one UDP socket. Start blocks in serve, running io_ on the caller's
 * thread. Each datagram is first tried on the NetMap fast path. Otherwise it is unpacked and
 * examined: mesh, reverse and questionless queries are answered inline on io_'s thread, while
 * upstream queries are posted to forwardIo_, run by up to four forwarder threads started on
 * demand. Every reply is sent through a post to io_, so only that thread touches the socket. Stop
 * marks the server stopped, cancels client exchanges, stops io_, waits under mu_/cv_ for serve to
 * return, then joins the forwarders.
 */
#include "dns/magicdns.h"

#include <boost/asio/post.hpp>

#include "base/format.h"
#include "base/thread_name.h"
#include "dns/endpoint.h"
#include "base/strings.h"
#include "dns/names.h"

namespace tavrin::dns {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t kMaxMessage = 65535;
constexpr size_t kForwarders = 4;
// Beyond this many queries waiting for an upstream, new ones are dropped, as a busy server would.
constexpr int kMaxInFlight = 128;
// Datagrams read in one go before the receive loop lets the reactor run again.
constexpr int kDrainBatch = 64;
constexpr std::string_view kReverseZone = "100.in-addr.arpa.";

// A reply that fails to pack is dropped, and the asker retries or times out.
void writeMsg(ReplyWriter& w, const ldns_pkt* msg) {
  if (auto wire = Pack(msg)) w.Write(*wire);
}

// Sends through the server's socket from its own thread; the socket is not shared across threads.
class DatagramWriter : public ReplyWriter {
 public:
  DatagramWriter(asio::io_context& io, udp::socket& sock, udp::endpoint to) : io_(io), sock_(sock), to_(to) {}
  void Write(std::span<const uint8_t> wire) override {
    // Copied into shared ownership because wire may not outlive Write; the completion handler
    // holds data until the send ends.
    auto data = std::make_shared<std::vector<uint8_t>>(wire.begin(), wire.end());
    // A reply posted after io_ has stopped is never run, so it is not sent; send errors are
    // ignored.
    asio::post(io_, [&sock = sock_, to = to_, data] {
      sock.async_send_to(asio::buffer(*data), to, [data](const boost::system::error_code&, size_t) {});
    });
  }

 private:
  asio::io_context& io_;
  udp::socket& sock_;
  udp::endpoint to_;
};

}  // namespace

MagicDNS::MagicDNS(std::string listen, std::shared_ptr<NetMap> netMap)
    : listen_(std::move(listen)), netMap_(std::move(netMap)), buf_(kMaxMessage) {}

MagicDNS::~MagicDNS() { (void)Stop(); }

// Returns an empty status without serving once Stop has run; serving_ lets Stop wait until serve
// has returned.
Status MagicDNS::Start() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    serving_ = true;
  }
  Status st = serve();
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  cv_.notify_all();
  return st;
}

Status MagicDNS::serve() {
  const auto listen = netip::AddrPort::Parse(listen_);
  if (!listen) return Fail(Errorf("magicdns: listen address %q: %w", listen_, listen.error()));
  const udp::endpoint ep = ToEndpoint(*listen);
  boost::system::error_code ec;
  socket_.open(ep.protocol(), ec);
  if (!ec) socket_.bind(ep, ec);
  if (ec) {
    // The socket is closed on a failed open or bind, so a later attempt starts from a closed
    // socket.
    socket_.close(ec);
    return Fail(Format("magicdns: listen udp %s: %s", listen_, ec.message()));
  }
  // The receive loop reads whatever is queued without blocking (see receive).
  socket_.non_blocking(true, ec);
  // Records the actual bound endpoint, so a listen port of 0 shows the chosen port through Addr
  // and wakes WaitReady.
  markStarted(socket_.local_endpoint(ec));
  receive();
  // Blocks until Stop stops io_, or until the receive loop ends because the socket was closed.
  io_.run();
  socket_.close(ec);
  return {};
}

Status MagicDNS::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  client_.Shutdown();
  io_.stop();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !serving_; });
  }
  // The forwarders answer what is queued, then end.
  forwardWork_.reset();
  for (auto& t : forwarders_) t.join();
  return {};
}

void MagicDNS::markStarted(const udp::endpoint& bound) {
  {
    std::lock_guard lock(mu_);
    addr_ = FromEndpoint(bound);
    ready_ = true;
  }
  cv_.notify_all();
}

netip::AddrPort MagicDNS::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

Status MagicDNS::WaitReady(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, d, [&] { return ready_; })) return {};
  return Fail(Format("magicdns not ready after %v", d));
}

void MagicDNS::receive() {
  socket_.async_receive_from(asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, size_t n) {
    // These errors mean the socket is closed: the loop ends without re-arming. Other errors only
    // skip that datagram.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec) handleDatagram(n);
    // What else has arrived is read at once, without a wait on the reactor for each datagram.
    for (int i = 0; i < kDrainBatch; i++) {
      boost::system::error_code again;
      // Reuses buf_ and from_; handleDatagram sends or copies what it needs before the next read
      // overwrites them.
      const size_t m = socket_.receive_from(asio::buffer(buf_), from_, 0, again);
      // would_block, or any other error, ends the batch and returns to the asynchronous wait.
      if (again) break;
      handleDatagram(m);
    }
    receive();
  });
}

void MagicDNS::handleDatagram(size_t n) {
  const std::span<const uint8_t> query(buf_.data(), n);
  // Fast path on io_'s thread, replying synchronously from reply_; a size of 0 falls through to
  // full parsing.
  if (const size_t m = netMap_->Answer(query, reply_); m > 0) {
    answered_.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code sendError;  // lost like any datagram; the asker asks again
    socket_.send_to(asio::buffer(reply_.data(), m), from_, 0, sendError);
    return;
  }
  dispatch(std::vector<uint8_t>(query.begin(), query.end()), from_);
}

void MagicDNS::dispatch(std::vector<uint8_t> datagram, udp::endpoint from) {
  auto request = Unpack(datagram);
  // Replying to a response could start a loop between two servers.
  if (!request || ldns_pkt_qr(request->get())) return;
  // The map is examined again with a new snapshot in handleQuery, so a query queued for forwarding
  // may still be answered locally if the map changed.
  if (examine(request->get(), netMap_->Snapshot()).kind != Kind::kUpstream) {
    DatagramWriter w(io_, socket_, from);
    handleQuery(w, request->get());
    return;
  }
  // fetch_add returns the count before this query: when 128 are already waiting, this one is
  // dropped unanswered.
  const int waiting = inFlight_.fetch_add(1);
  if (waiting >= kMaxInFlight) {
    inFlight_.fetch_sub(1);
    return;
  }
  // A thread is added only when the queries waiting match or exceed the threads, up to four. The
  // first query starts one thread; a second, while the first is pending, starts another. dispatch
  // runs only on io_'s thread.
  if (waiting >= static_cast<int>(forwarders_.size()) && forwarders_.size() < kForwarders) {
    forwarders_.emplace_back([this] {
      NameThisThread("dns-forward");
      forwardIo_.run();
    });
  }
  // The request moves into shared ownership so it lives until a forwarder runs it; inFlight_ drops
  // only after the reply is handed to the writer.
  asio::post(forwardIo_, [this, request = std::make_shared<Pkt>(std::move(*request)), from] {
    DatagramWriter w(io_, socket_, from);
    handleQuery(w, request->get());
    inFlight_.fetch_sub(1);
  });
}

MagicDNS::Question MagicDNS::examine(const ldns_pkt* request, const NetMap::View& view) {
  const ldns_rr_list* questions = ldns_pkt_question(request);
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return {};
  const ldns_rr* q = ldns_rr_list_rr(questions, 0);
  // Only the first question counts; lower-casing lets any spelling match the map's keys.
  Question out{Kind::kUpstream, LowerASCII(NameText(ldns_rr_owner(q))), ldns_rr_get_type(q)};
  if (!view.domain.empty() && (out.type == LDNS_RR_TYPE_A || out.type == LDNS_RR_TYPE_AAAA) &&
      inZone(out.name, view.domain + ".")) {
    out.kind = Kind::kMesh;
  } else if (out.type == LDNS_RR_TYPE_PTR && inZone(out.name, kReverseZone)) {
    out.kind = Kind::kReverse;
  }
  return out;
}

void MagicDNS::handleQuery(ReplyWriter& w, const ldns_pkt* request) {
  Pkt reply = NewReply(request);
  const NetMap::View view = netMap_->Snapshot();
  const Question q = examine(request, view);
  switch (q.kind) {
    case Kind::kNoQuestion:
      break;
    case Kind::kMesh:
      answered_.fetch_add(1, std::memory_order_relaxed);
      // NXDOMAIN when the name is missing, its address does not parse, its family differs from the
      // type, or the record fails to build.
      if (!answerMesh(reply.get(), q.name, q.type, view)) ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NXDOMAIN);
      break;
    case Kind::kReverse:
      answered_.fetch_add(1, std::memory_order_relaxed);
      if (!answerReverse(reply.get(), q.name, view)) ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NXDOMAIN);
      break;
    case Kind::kUpstream:
      forwarded_.fetch_add(1, std::memory_order_relaxed);
      // forward writes its own reply, so the return skips writeMsg.
      forward(w, reply.get(), request, view);
      return;
  }
  writeMsg(w, reply.get());
}

bool MagicDNS::answerMesh(ldns_pkt* reply, const std::string& name, ldns_rr_type type, const NetMap::View& view) {
  const auto it = view.forward->find(name);
  if (it == view.forward->end()) return false;
  const auto addr = netip::Addr::Parse(it->second);
  if (!addr) return false;
  if (type == LDNS_RR_TYPE_A && addr->Is4()) {
    return AddAnswer(reply, Format("%s %d IN A %s", name, kAnswerTTL, it->second)).has_value();
  }
  if (type == LDNS_RR_TYPE_AAAA && !addr->Is4()) {
    return AddAnswer(reply, Format("%s %d IN AAAA %s", name, kAnswerTTL, it->second)).has_value();
  }
  return false;
}

bool MagicDNS::answerReverse(ldns_pkt* reply, const std::string& name, const NetMap::View& view) {
  // The reverse table is searched by the address text that extractIPFromPTR takes from the PTR
  // name.
  const auto it = view.reverse->find(extractIPFromPTR(name));
  if (it == view.reverse->end()) return false;
  return AddAnswer(reply, Format("%s %d IN PTR %s", name, kAnswerTTL, it->second)).has_value();
}

void MagicDNS::forward(ReplyWriter& w, ldns_pkt* reply, const ldns_pkt* request, const NetMap::View& view) {
  if (auto wire = Pack(request)) {
    // Upstreams are tried in order, each waiting up to the client's timeout; the first matching
    // reply is passed on as received.
    for (const auto& upstream : view.upstreams) {
      if (auto answer = client_.Exchange(*wire, upstream)) {
        w.Write(*answer);
        return;
      }
    }
  }
  // SERVFAIL when the request cannot be packed, no upstream is listed, or every exchange fails.
  ldns_pkt_set_rcode(reply, LDNS_RCODE_SERVFAIL);
  writeMsg(w, reply);
}

}  // namespace tavrin::dns
