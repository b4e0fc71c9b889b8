// Name lookups that run on an io_context's own thread, through c-ares: stopping the
// io_context (as a cancellation does) abandons a lookup at once. The system resolver would
// instead block a thread for as long as a silent DNS server keeps it waiting, and that thread
// would have to be waited for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace tavrin::lookup {

using LookupResult = Result<std::vector<boost::asio::ip::tcp::endpoint>>;

class HostLookup {
 public:
  // Starts resolving host (a name or an address literal) and the numeric port for TCP on ex.
  // done runs on ex with the addresses or the failure (within Start when no DNS server has to
  // be asked); it never runs once the lookup is destroyed. servers ("addr:port,..."; empty for the
  // system's) names the DNS servers to ask.
  static Result<std::unique_ptr<HostLookup>> Start(boost::asio::any_io_executor ex, const std::string& host,
                                                   const std::string& port, const std::string& servers,
                                                   std::function<void(LookupResult)> done);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  struct impl;

 private:
  explicit HostLookup(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  // Shared with nothing but weak references from pending waits, which find it gone.
  std::shared_ptr<impl> p_;
};

}  // namespace tavrin::lookup
