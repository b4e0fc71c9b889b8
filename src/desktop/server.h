// The panel's listener on a loopback address and its HTTP server: one task per connection,
// each owned and joined by the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/accept_backoff.h"
#include "base/error.h"
#include "base/mutex.h"
#include "desktop/handler.h"

namespace tavrin::desktop {

// What Serve returns once Close has run.
extern const Error ErrPanelClosed;  // "desktop: server closed"

// Browsers need no more time than this to send a request's headers; a connection that
// dawdles longer (also between requests) is closed.
inline constexpr std::chrono::seconds kHeaderReadLimit{5};

class PanelServer {
 public:
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // "http://" and the bound address and port, an IPv6 address in brackets.
  std::string Origin() const;
  // Serves handler until Close (ErrPanelClosed) or until accepting fails for good.
  Status Serve(const DesktopHandler& handler);
  // Stops accepting, closes every connection and joins their tasks; safe from any thread.
  void Close();

 private:
  friend Result<std::unique_ptr<PanelServer>> listenDesktopLoopback(const std::string& address);
  struct Conn;
  PanelServer() = default;
  void accept(const DesktopHandler& handler);
  // Accepts again after a pause that grows while the system stays short of descriptors.
  void retryAccept(const DesktopHandler& handler, const std::string& reason);
  void serveConn(Conn& c, boost::asio::ip::tcp::socket sock, const DesktopHandler& handler);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::ip::tcp::endpoint bound_;
  boost::asio::steady_timer retry_{ioc_};  // used on ioc_'s thread only, like backoff_
  AcceptBackoff backoff_{"[desktop]"};
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  Error acceptErr_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
};

// Listens on address ("host:port"; a name is resolved) when it is a loopback address.
Result<std::unique_ptr<PanelServer>> listenDesktopLoopback(const std::string& address);

}  // namespace tavrin::desktop
