// A listener's connections from clients that have proven nothing yet, capped in total and per
// source address. Anyone can open such connections, and each holds a descriptor until its
// deadline: uncapped, they could run the process out of descriptors and starve the nodes and the
// other listeners. The per-address cap leaves room for many clients behind one NAT. Used from
// the listener's one thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::devcontrol {

class ConnectionSlots {
  struct Counts {
    size_t total = 0;
    std::map<boost::asio::ip::address, size_t> by_address;
  };

 public:
  // A connection's place, given back when the slot is destroyed.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept;
    ~Slot();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<Counts> counts, boost::asio::ip::address from);
    void Release();
    std::shared_ptr<Counts> counts_;  // null once moved from
    boost::asio::ip::address from_;
  };

  // log_prefix starts the log lines; held says what the counted connections are doing
  // ("in their handshake").
  ConnectionSlots(std::string log_prefix, std::string held, size_t total, size_t per_address);

  // A slot for a connection from from, or nullopt when either cap is reached. Each episode of
  // refusals is logged once as it starts and once as it ends.
  std::optional<Slot> Take(const boost::asio::ip::address& from);

 private:
  const std::string log_prefix_;
  const std::string held_;
  const size_t total_;
  const size_t per_address_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  uint64_t refused_ = 0;  // in the current episode
};

}  // namespace tavrin::devcontrol
