// A real UDP DNS server on loopback that plays an upstream resolver: it answers every query with
// a TXT record "upstream" (or stays silent) and counts what it got.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tavrin::dns::testing {

class TestUpstream {
 public:
  enum class Mode { kAnswer, kSilent };
  // listen: "addr:port"; port 0 picks a free one. onQuery sees every query's question text.
  explicit TestUpstream(Mode mode = Mode::kAnswer, const std::string& listen = "127.0.0.1:0",
                        std::function<void(const std::string&)> onQuery = {});
  ~TestUpstream();

  std::string Address() const;  // "127.0.0.1:port"
  int Queries() const { return queries_.load(); }

 private:
  void receive();

  Mode mode_;
  std::function<void(const std::string&)> onQuery_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_{io_};
  boost::asio::ip::udp::endpoint from_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65535);
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace tavrin::dns::testing
