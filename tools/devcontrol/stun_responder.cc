/*
 * Answers STUN binding requests on one UDP socket with the address each request came from, running
 * an Asio io_context on a thread of its own. The constructor binds the socket, queues the first
 * receive and only then starts the thread. Each completed receive answers and then queues the
 * next, so only one receive is ever pending, and buf_ and sender_ serve each one in turn.
 */
#include "stun_responder.h"

#include <boost/asio.hpp>

#include <array>
#include <thread>

#include "base/format.h"
#include "base/netip.h"
#include "dns/endpoint.h"
#include "listen_address.h"
#include "magicsock/stun.h"

namespace tavrin::devcontrol {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class AsioSTUNResponder final : public STUNResponder {
 public:
  AsioSTUNResponder(const udp::endpoint& at, Metrics& metrics) : metrics_(metrics), socket_(io_, at) {
    Receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AsioSTUNResponder() override {
    io_.stop();
    thread_.join();
  }
  std::string address() const override {
    auto ep = socket_.local_endpoint();
    return netip::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

 private:
  void Receive() {
    socket_.async_receive_from(asio::buffer(buf_), sender_, [this](boost::system::error_code ec, size_t n) {
      // Abort comes from io_.stop in the destructor and ends the chain; any other error skips that
      // datagram but keeps receiving.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) Answer(std::span<const uint8_t>(buf_.data(), n));
      Receive();
    });
  }

  void Answer(std::span<const uint8_t> datagram) {
    auto txID = magicsock::parseSTUNBindingRequest(datagram);
    if (!txID) return;
    auto reply = magicsock::stunBindingResponse(*txID, dns::FromEndpoint(sender_));
    boost::system::error_code ignored;  // a lost answer is retried by the requester
    socket_.send_to(asio::buffer(reply), sender_, 0, ignored);
    // Only answers that were sent without error are counted.
    if (!ignored) metrics_.stun_answers++;
  }

  Metrics& metrics_;
  // io_ is declared before socket_, so it exists when socket_ is constructed with it.
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint sender_;
  std::array<uint8_t, 1500> buf_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<STUNResponder>> STUNResponder::Start(const std::string& listen, Metrics& metrics) {
  auto at = ParseListenAddress("STUN", listen);
  if (!at) return Fail(at.error());
  // A bind failure thrown by the socket constructor is returned here as an error that names the
  // address.
  try {
    return std::unique_ptr<STUNResponder>(new AsioSTUNResponder(udp::endpoint(at->first, at->second), metrics));
  } catch (const boost::system::system_error& e) {
    return Fail(Format("STUN address %q: %s", listen, e.what()));
  }
}

}  // namespace tavrin::devcontrol
