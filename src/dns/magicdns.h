// MagicDNS: a UDP DNS server on the mesh address answering mesh names and 100.x reverse names
// from the NetMap and forwarding everything else to the upstreams.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "base/error.h"
#include "base/netip.h"
#include "dns/answers.h"
#include "dns/client.h"
#include "dns/message.h"
#include "dns/netmap.h"

namespace tavrin::dns {

// Where handleQuery puts its one reply.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual void Write(std::span<const uint8_t> wire) = 0;
};

inline constexpr std::chrono::seconds kForwardTimeout{2};

class MagicDNS {
 public:
  // listen is "addr:port" (port 0 picks a free one, see Addr). Nothing starts yet.
  MagicDNS(std::string listen, std::shared_ptr<NetMap> netMap);
  ~MagicDNS();
  MagicDNS(const MagicDNS&) = delete;
  MagicDNS& operator=(const MagicDNS&) = delete;

  // Binds and serves until Stop; returns the error that ended it (a bind failure, say).
  Status Start();
  // Ends serving: cancels forwarding in flight, waits for Start to return and for the queries
  // being answered. Safe before Start (Start then returns at once) and more than once.
  Status Stop();
  // The address actually bound; invalid before the server listens.
  netip::AddrPort Addr() const;
  // Success as soon as the server listens; "magicdns not ready after %s" when d passes first.
  Status WaitReady(std::chrono::nanoseconds d);

  void UpdateNetMap(const std::vector<NodeEntry>& entries) { netMap_->Update(entries); }
  // NetMap::Change: false when the whole map has to be given to UpdateNetMap.
  bool ChangeNetMap(const std::vector<NodeEntry>& removed, const std::vector<NodeEntry>& added) {
    return netMap_->Change(removed, added);
  }

  // Queries answered from the network map (names and reverse names, "no such name" included)
  // and queries handed to the upstreams, since the server was made.
  struct QueryCounts {
    uint64_t answered = 0;
    uint64_t forwarded = 0;
  };
  QueryCounts Counts() const {
    return {answered_.load(std::memory_order_relaxed), forwarded_.load(std::memory_order_relaxed)};
  }

  // Writes exactly one reply to the request.
  void handleQuery(ReplyWriter& w, const ldns_pkt* request);

 private:
  Status serve();
  void markStarted(const boost::asio::ip::udp::endpoint& bound);
  void receive();
  // Answers the datagram of n bytes in buf_ from from_: mesh names at once, the rest by dispatch.
  void handleDatagram(size_t n);
  void dispatch(std::vector<uint8_t> datagram, boost::asio::ip::udp::endpoint from);

  enum class Kind { kNoQuestion, kMesh, kReverse, kUpstream };
  struct Question {
    Kind kind = Kind::kNoQuestion;
    std::string name;  // lower case, fully qualified
    ldns_rr_type type = LDNS_RR_TYPE_A;
  };
  static Question examine(const ldns_pkt* request, const NetMap::View& view);
  bool answerMesh(ldns_pkt* reply, const std::string& name, ldns_rr_type type, const NetMap::View& view);
  bool answerReverse(ldns_pkt* reply, const std::string& name, const NetMap::View& view);
  void forward(ReplyWriter& w, ldns_pkt* reply, const ldns_pkt* request, const NetMap::View& view);

  const std::string listen_;
  const std::shared_ptr<NetMap> netMap_;
  Client client_{kForwardTimeout};

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_{io_};
  boost::asio::ip::udp::endpoint from_;
  std::vector<uint8_t> buf_;
  std::array<uint8_t, 1024> reply_;  // a mesh answer, written and sent on the receiving thread
  // Queries for the upstreams are answered on forwarder threads, so the receive loop and the
  // local answers never wait for an upstream. The threads start as queries wait for them: a
  // node whose names all come from the map keeps none.
  boost::asio::io_context forwardIo_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> forwardWork_{forwardIo_.get_executor()};
  std::vector<std::thread> forwarders_;  // started and joined on the serving thread, joined by Stop
  std::atomic<int> inFlight_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> forwarded_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  netip::AddrPort addr_;
  bool ready_ = false;
  bool serving_ = false;
  bool stopped_ = false;
};

}  // namespace tavrin::dns
