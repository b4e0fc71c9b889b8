/*
 * Resolves STUN server names on one worker thread, started by the first Request. At most one
 * request waits. A generation counter, bumped by Cancel and the destructor, tells the worker to
 * discard a result it resolved meanwhile.
 */
#include "magicsock/stun_lookup.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <array>
#include <cstring>

#include "base/thread_name.h"

namespace tavrin::magicsock {

std::optional<netip::AddrPort> resolveIPv4(const std::string& hostport) {
  auto parts = netip::SplitHostPort(hostport);
  if (!parts) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  sockaddr_in sa;
  // AF_INET in the hints makes the first result a sockaddr_in. It is copied out before
  // freeaddrinfo, and its port is in network order, hence ntohs.
  std::memcpy(&sa, res->ai_addr, sizeof sa);
  ::freeaddrinfo(res);
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &sa.sin_addr, 4);
  return netip::AddrPort{netip::Addr::From4(b), ntohs(sa.sin_port)};
}

STUNLookup::STUNLookup(ResolveFunc resolve) : resolve_(std::move(resolve)) {}

// The worker returns at its next check of stopping_. If it is inside resolve_, the join waits for
// that call to finish.
STUNLookup::~STUNLookup() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    waiting_.reset();
    generation_++;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void STUNLookup::Request(std::vector<std::string> servers, DoneFunc done) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Replaces any request the worker has not yet taken. A request already in progress is kept and
    // still reports.
    waiting_.emplace(std::move(servers), std::move(done));
    if (!worker_.joinable()) {
      worker_ = std::thread([this] {
        NameThisThread("stun-lookup");
        run();
      });
    }
  }
  wake_.notify_all();
}

void STUNLookup::Cancel() {
  std::lock_guard lock(mu_);
  waiting_.reset();
  generation_++;
}

void STUNLookup::run() {
  for (;;) {
    std::vector<std::string> servers;
    DoneFunc done;
    uint64_t generation;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || waiting_; });
      if (stopping_) return;
      std::tie(servers, done) = std::move(*waiting_);
      waiting_.reset();
      generation = generation_;
    }
    std::vector<netip::AddrPort> resolved;
    for (const std::string& server : servers) {
      if (auto to = resolve_(server)) resolved.push_back(*to);
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Cancel or the destructor ran during resolution, so these results are dropped unreported.
      if (generation != generation_) continue;
    }
    // Called without the lock: done sends, and may ask for the next lookup.
    done(resolved);
  }
}

}  // namespace tavrin::magicsock
