// Where the local API meets its clients, one implementation per platform: transport_unix.cc
// (a Unix socket whose peer the kernel names) and transport_pipe.cc (the control pipe, whose
// client is named by its process token).
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "localapi/access.h"
#include "localapi/router.h"
#include "localapi/server.h"

namespace tavrin::localapi {

// One accepted client.
class Connection {
 public:
  virtual ~Connection() = default;
  // Identifies the caller, then answers its requests on ioc (ServeHTTP) until the client is
  // done or ioc is stopped.
  virtual void Serve(boost::asio::io_context& ioc, const Router& router, const ServerLimits& limits) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next client; ErrServerClosed once Close has run, an error that
  // IsTransientAcceptFailure recognizes while the system is short of resources.
  virtual Result<std::unique_ptr<Connection>> Accept() = 0;
  // Ends a waiting Accept and every later one and gives up the endpoint; callable from any
  // thread, any number of times.
  virtual void Close() = 0;
};

// An Accept failure after which accepting again, a little later, can work.
Error TransientAcceptFailure(std::string message);
bool IsTransientAcceptFailure(const Error& err);

// Takes the endpoint at path, open to the callers that owner admits; fails with the
// "(is another tavrin running?)" words when a running daemon holds it.
Result<std::unique_ptr<Listener>> Listen(const std::string& path, const SocketOwner& owner);

// The identities this platform admits for owner.
std::set<std::string> AllowedCallers(const SocketOwner& owner);

}  // namespace tavrin::localapi
