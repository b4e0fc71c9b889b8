// The STUN servers' names resolved on a thread of its own: a slow resolver would otherwise
// hold up the maintenance loop's pings and, through its join, the socket's Close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.h"

namespace tavrin::magicsock {

class STUNLookup {
 public:
  // One server's host:port text to its address; none when it does not resolve.
  using ResolveFunc = std::function<std::optional<netip::AddrPort>(const std::string& hostport)>;
  using DoneFunc = std::function<void(const std::vector<netip::AddrPort>& servers)>;

  explicit STUNLookup(ResolveFunc resolve);
  // Waits for a lookup in progress, which the resolver may take its time over.
  ~STUNLookup();
  STUNLookup(const STUNLookup&) = delete;
  STUNLookup& operator=(const STUNLookup&) = delete;

  // Resolves the servers, then calls done on the lookup's thread with those that resolved.
  // Returns at once; a request still waiting is replaced, as only the newest matters.
  void Request(std::vector<std::string> servers, DoneFunc done);
  // Drops the waiting request, and the result of the one in progress. Does not wait.
  void Cancel();

 private:
  void run();

  const ResolveFunc resolve_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::pair<std::vector<std::string>, DoneFunc>> waiting_;  // guarded by mu_
  uint64_t generation_ = 0;                                                // guarded by mu_
  bool stopping_ = false;                                                  // guarded by mu_
  std::thread worker_;  // started by the first request
};

// The server's first IPv4 address through the system resolver.
std::optional<netip::AddrPort> resolveIPv4(const std::string& hostport);

}  // namespace tavrin::magicsock
