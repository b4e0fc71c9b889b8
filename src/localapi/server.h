// The local API's server on the platform's control endpoint (see transport.h): one task per
// connection, each owned and joined by the server, the caller identified once per connection
// before its first request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "localapi/access.h"
#include "localapi/endpoints.h"
#include "localapi/router.h"

namespace tavrin::localapi {

// What Serve returns once Close has run.
extern const Error ErrServerClosed;  // "localapi: Server closed"

struct ServerLimits {
  // From the start of a request (or of an idle keep-alive connection) to its last byte.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
  uint32_t headerLimit = 8 * 1024;
  uint64_t bodyLimit = 64 * 1024;
};

class Connection;
class Listener;

class LocalAPI {
 public:
  ~LocalAPI();
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  // Accepts and serves until Close; ErrServerClosed then.
  Status Serve();
  // Stops accepting, closes every open connection, joins their tasks and gives up the
  // endpoint (the socket file is removed). Safe to call concurrently with Serve and with
  // running handlers.
  Status Close();
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<LocalAPI>> NewLocalAPIWithRoutes(std::vector<Route> routes,
                                                                 const std::string& path,
                                                                 const SocketOwner& owner,
                                                                 ServerLimits limits);
  struct Conn;
  LocalAPI(std::string path, Router router, ServerLimits limits, std::unique_ptr<Listener> listener);
  bool closing();
  // Serves client on a task of its own.
  Status start(std::unique_ptr<Connection> client);

  const std::string path_;
  const Router router_;
  const ServerLimits limits_;
  const std::unique_ptr<Listener> listener_;
  Mutex mu_;
  std::condition_variable_any wake_;  // Close ends Serve's pause between failed accepts
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
};

// Listens on path and serves the daemon's endpoints; the caller starts Serve.
Result<std::unique_ptr<LocalAPI>> NewLocalAPI(Backend& daemon, const std::string& path,
                                              ServerLimits limits = {});
// The same over any route table, for tests of the server itself.
Result<std::unique_ptr<LocalAPI>> NewLocalAPIWithRoutes(std::vector<Route> routes, const std::string& path,
                                                        const SocketOwner& owner, ServerLimits limits = {});

}  // namespace tavrin::localapi
