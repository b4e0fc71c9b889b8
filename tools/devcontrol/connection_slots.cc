/*
 * Counts connections in total and per source address and hands out move-only Slots that give their
 * count back when destroyed. Take checks both caps against the shared Counts and logs the start
 * and end of each run of refusals. Slots hold the Counts through a shared_ptr, so a slot that
 * outlives its ConnectionSlots still releases into live counts.
 */
#include "connection_slots.h"

#include "base/log.h"

namespace tavrin::devcontrol {

ConnectionSlots::Slot::Slot(std::shared_ptr<Counts> counts, boost::asio::ip::address from)
    : counts_(std::move(counts)), from_(std::move(from)) {
  ++counts_->total;
  ++counts_->by_address[from_];
}

// The old slot is released first, so replacing a held slot never double-counts; self-assignment is
// a no-op.
ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    counts_ = std::move(other.counts_);
    from_ = std::move(other.from_);
  }
  return *this;
}

ConnectionSlots::Slot::~Slot() { Release(); }

void ConnectionSlots::Slot::Release() {
  // A moved-from slot has a null counts_ and releases nothing.
  if (!counts_) return;
  --counts_->total;
  // An address whose count drops to zero is erased, so the map only tracks addresses that
  // currently hold a connection.
  if (auto it = counts_->by_address.find(from_); --it->second == 0) counts_->by_address.erase(it);
  counts_.reset();
}

ConnectionSlots::ConnectionSlots(std::string log_prefix, std::string held, size_t total, size_t per_address)
    : log_prefix_(std::move(log_prefix)), held_(std::move(held)), total_(total), per_address_(per_address) {}

std::optional<ConnectionSlots::Slot> ConnectionSlots::Take(const boost::asio::ip::address& from) {
  auto it = counts_->by_address.find(from);
  const size_t from_there = it == counts_->by_address.end() ? 0 : it->second;
  // With per_address 10, an address already holding 10 connections is refused on its 11th attempt.
  if (counts_->total >= total_ || from_there >= per_address_) {
    // Only the first refusal of an episode logs a line; later ones just increment the count.
    if (refused_++ == 0) {
      log::Printf("%s %d connections %s, %d of them from %s: refusing new ones", log_prefix_, counts_->total, held_,
                  from_there, from.to_string());
    }
    return std::nullopt;
  }
  if (refused_ > 0) {
    log::Printf("%s admitting connections again after refusing %d", log_prefix_, refused_);
    refused_ = 0;
  }
  return Slot(counts_, from);
}

}  // namespace tavrin::devcontrol
