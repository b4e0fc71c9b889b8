#include "localapi/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/log.h"
#include "localapi/transport.h"

namespace tavrin::localapi {

const Error ErrServerClosed = Error::Sentinel("localapi: Server closed");

// A connection's task with its own event loop, so Close can end it whatever it waits for.
struct LocalAPI::Conn {
  boost::asio::io_context ioc;
  std::atomic<bool> done{false};
  std::jthread thread;
};

LocalAPI::LocalAPI(std::string path, Router router, ServerLimits limits, std::unique_ptr<Listener> listener)
    : path_(std::move(path)), router_(std::move(router)), limits_(limits), listener_(std::move(listener)) {}

LocalAPI::~LocalAPI() { Close(); }

Result<std::unique_ptr<LocalAPI>> NewLocalAPIWithRoutes(std::vector<Route> routes, const std::string& path,
                                                        const SocketOwner& owner, ServerLimits limits) {
  auto listener = Listen(path, owner);
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<LocalAPI>(
      new LocalAPI(path, Router(std::move(routes), AllowedCallers(owner)), limits, std::move(*listener)));
}

Status LocalAPI::Serve() {
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrServerClosed);
  }
  log::Printf("[local-api] listening on %s", path_);
  for (;;) {
    auto accepted = listener_->Accept();
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrServerClosed);
    if (!accepted) return Fail(accepted.error());
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    auto conn = std::make_shared<Conn>();
    Conn* c = conn.get();
    c->thread = std::jthread([this, c, client = std::move(*accepted)]() mutable {
      client->Serve(c->ioc, router_, limits_);
      c->done = true;
    });
    conns_.push_back(std::move(conn));
  }
}

Status LocalAPI::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrServerClosed);
    closed_ = true;
    conns.swap(conns_);
  }
  listener_->Close();
  for (auto& c : conns) c->ioc.stop();
  for (auto& c : conns) c->thread.join();
  return {};
}

}  // namespace tavrin::localapi
