/*
 * Runs the local API's accept loop and gives each accepted connection its own thread and event
 * loop. Serve loops on Accept. A transient accept failure or a failure to start a connection backs
 * off on wake_, which Close can cut short. Any other accept failure closes the listener and ends
 * Serve. mu_ guards closed_ and conns_. Close takes effect once: it wakes Serve, closes the
 * listener, then stops and joins every connection.
 */
#include "localapi/server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "base/accept_backoff.h"
#include "base/catching.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "localapi/transport.h"

namespace tavrin::localapi {

const Error ErrServerClosed = Error::Sentinel("localapi: Server closed");

namespace {
// Only the address of this constant matters, because it identifies the tag; its value is never
// read.
const int kTransientTag = 0;
}  // namespace

Error TransientAcceptFailure(std::string message) {
  return Error::Tagged(std::move(message), Error(), &kTransientTag);
}

bool IsTransientAcceptFailure(const Error& err) { return bool(FindTagged(err, &kTransientTag)); }

// A connection's task with its own event loop, so Close can end it whatever it waits for.
struct LocalAPI::Conn {
  boost::asio::io_context ioc;
  // Made with the loop, so the descriptors the loop needs are taken before the task starts;
  // the task's own sockets and timers then need none.
  boost::asio::steady_timer primer{ioc};
  // Set last by the connection's thread, so start can join a finished thread without waiting long.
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
  AcceptBackoff backoff("[local-api]");
  for (;;) {
    auto accepted = listener_->Accept();
    // A closed listener, or a Close already under way, ends Serve with ErrServerClosed rather than
    // the accept error.
    if (!accepted && (Is(accepted.error(), ErrServerClosed) || closing())) return Fail(ErrServerClosed);
    if (!accepted && !IsTransientAcceptFailure(accepted.error())) {
      // Nobody accepts any more: clients must find the endpoint gone rather than wait on it.
      listener_->Close();
      return Fail(accepted.error());
    }
    // A transient accept failure follows the same back-off path as a failure to start the
    // connection.
    Status started = accepted ? start(std::move(*accepted)) : Status(Fail(accepted.error()));
    if (started) {
      backoff.Succeeded();
      continue;
    }
    if (Is(started.error(), ErrServerClosed)) return Fail(ErrServerClosed);
    // Short of descriptors or memory: a client taken meanwhile sees its connection close.
    const auto delay = backoff.Failed(started.error().message());
    MutexLock lock(mu_);
    // The predicate returns true once Close has set closed_, so Close ends the back-off wait
    // early.
    if (wake_.wait_for(lock, delay, [this]() REQUIRES(mu_) { return closed_; })) return Fail(ErrServerClosed);
  }
}

Status LocalAPI::start(std::unique_ptr<Connection> client) {
  MutexLock lock(mu_);
  if (closed_) return Fail(ErrServerClosed);
  // Finished connections are reaped only here, when the next connection arrives.
  std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
    if (!c->done) return false;
    c->thread.join();
    return true;
  });
  // Catching turns a failure to allocate the record or create its thread into an error, and Serve
  // then backs off on it.
  auto started = Catching([&] {
    auto conn = std::make_shared<Conn>();
    Conn* c = conn.get();
    // The thread holds a raw pointer. The shared record in conns_ keeps it alive until the thread
    // has been joined.
    c->thread = std::jthread([this, c, client = std::move(client)]() mutable {
      NameThisThread("local-api-conn");
      try {
        client->Serve(c->ioc, router_, limits_);
      } catch (const std::exception& e) {
        log::Printf("[local-api] connection: %s", e.what());
      }
      c->done = true;
    });
    return conn;
  });
  if (!started) return Fail(Errorf("connection: %v", started.error()));
  conns_.push_back(std::move(*started));
  return {};
}

bool LocalAPI::closing() {
  MutexLock lock(mu_);
  return closed_;
}

Status LocalAPI::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    MutexLock lock(mu_);
    // A second Close, including the one the destructor makes, returns ErrServerClosed and does
    // nothing.
    if (closed_) return Fail(ErrServerClosed);
    closed_ = true;
    conns.swap(conns_);
  }
  wake_.notify_all();
  listener_->Close();
  // Every loop is stopped before any thread is joined, so all connections wind down together
  // instead of one after another.
  for (auto& c : conns) c->ioc.stop();
  for (auto& c : conns) c->thread.join();
  return {};
}

}  // namespace tavrin::localapi
