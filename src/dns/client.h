// The forwarding client: one request, one upstream, one reply within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace tavrin::dns {

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Sends the request to the upstream ("addr:port") over UDP and returns the first reply that
  // carries the request's id.
  Result<std::vector<uint8_t>> Exchange(std::span<const uint8_t> request, std::string_view upstream);

  // Ends every exchange in flight at once and refuses new ones.
  void Shutdown();

 private:
  Result<std::vector<uint8_t>> exchange(std::span<const uint8_t> request, std::string_view upstream);

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  bool shutdown_ = false;
  std::set<boost::asio::io_context*> active_;
};

}  // namespace tavrin::dns
