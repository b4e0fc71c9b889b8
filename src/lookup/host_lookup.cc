#include "lookup/host_lookup.h"

#include <ares.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/format.h"

namespace tavrin::lookup {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// c-ares owns the sockets; each is watched through an Asio socket that is released, never
// closed. The protocol given to Asio only matters to its own reads and writes, never used here, so
// one type serves c-ares's UDP and TCP sockets alike, on Linux and Windows.
struct HostLookup::impl : std::enable_shared_from_this<HostLookup::impl> {
  struct watch {
    std::unique_ptr<asio::ip::udp::socket> fd;
    uint64_t generation = 0;  // tells a wait on this socket from one on a closed one of the same number
    bool wantRead = false, wantWrite = false;
    bool reading = false, writing = false;
  };

  asio::any_io_executor ex;
  std::string host;
  ares_channel channel = nullptr;
  std::function<void(LookupResult)> done;
  std::map<ares_socket_t, watch> watches;
  uint64_t generations = 0;
  asio::steady_timer timer;
  bool closing = false;

  impl(asio::any_io_executor e, std::string h, std::function<void(LookupResult)> d)
      : ex(e), host(std::move(h)), done(std::move(d)), timer(e) {}

  // Ends the lookup without a result: the pending waits find the object gone or closing.
  void close() {
    closing = true;
    timer.cancel();
    if (channel) ares_destroy(channel);  // reports every socket closed
    channel = nullptr;
    for (auto& [fd, w] : watches) w.fd->release();
    watches.clear();
  }

  static void socketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<impl*>(data)->setInterest(fd, readable != 0, writable != 0);
  }

  void setInterest(ares_socket_t fd, bool read, bool write) {
    if (!read && !write) {
      if (auto it = watches.find(fd); it != watches.end()) {
        it->second.fd->release();
        watches.erase(it);
      }
      return;
    }
    if (closing) return;
    watch& w = watches[fd];
    if (!w.fd) {
      w.fd = std::make_unique<asio::ip::udp::socket>(ex);
      w.generation = ++generations;
      boost::system::error_code ec;
      w.fd->assign(asio::ip::udp::v4(), fd, ec);
      // An unwatchable socket is left to the time-outs, which give up on it.
      if (ec) return;
    }
    w.wantRead = read;
    w.wantWrite = write;
    arm(fd, w);
  }

  void arm(ares_socket_t fd, watch& w) {
    if (!w.fd->is_open()) return;
    if (w.wantRead && !w.reading) {
      w.reading = true;
      w.fd->async_wait(asio::socket_base::wait_read,
                       [self = weak_from_this(), fd, gen = w.generation](const boost::system::error_code& ec) {
                         if (auto s = self.lock()) s->ready(fd, gen, true, ec);
                       });
    }
    if (w.wantWrite && !w.writing) {
      w.writing = true;
      w.fd->async_wait(asio::socket_base::wait_write,
                       [self = weak_from_this(), fd, gen = w.generation](const boost::system::error_code& ec) {
                         if (auto s = self.lock()) s->ready(fd, gen, false, ec);
                       });
    }
  }

  void ready(ares_socket_t fd, uint64_t gen, bool read, const boost::system::error_code& ec) {
    auto it = watches.find(fd);
    if (closing || it == watches.end() || it->second.generation != gen) return;
    (read ? it->second.reading : it->second.writing) = false;
    if (ec == asio::error::operation_aborted) return;
    ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    if (closing) return;
    if (auto again = watches.find(fd); again != watches.end()) arm(fd, again->second);
    armTimer();
  }

  // c-ares keeps its own retry and give-up times; it is woken when the next one is due.
  void armTimer() {
    if (closing) return;
    timeval tv{};
    timeval* next = ares_timeout(channel, nullptr, &tv);
    if (!next) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    timer.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      auto s = self.lock();
      if (!s || s->closing || ec == asio::error::operation_aborted) return;
      ares_process_fd(s->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      s->armTimer();
    });
  }

  static void answered(void* arg, int status, int, ares_addrinfo* result) {
    auto* self = static_cast<impl*>(arg);
    // Destruction reports the query as ended; nobody waits for it then.
    if (self->closing || status == ARES_EDESTRUCTION) {
      if (result) ares_freeaddrinfo(result);
      return;
    }
    LookupResult out = std::vector<tcp::endpoint>();
    if (status != ARES_SUCCESS) {
      out = Fail(Format("lookup %s: %s", self->host, ares_strerror(status)));
    } else {
      for (ares_addrinfo_node* n = result ? result->nodes : nullptr; n; n = n->ai_next) {
        tcp::endpoint ep;
        if (!n->ai_addr || n->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), n->ai_addr, n->ai_addrlen);
        ep.resize(n->ai_addrlen);
        out->push_back(ep);
      }
      if (out->empty()) out = Fail(Format("lookup %s: no addresses", self->host));
    }
    if (result) ares_freeaddrinfo(result);
    if (self->done) std::exchange(self->done, nullptr)(std::move(out));
  }
};

Result<std::unique_ptr<HostLookup>> HostLookup::Start(asio::any_io_executor ex, const std::string& host,
                                                      const std::string& port, const std::string& servers,
                                                      std::function<void(LookupResult)> done) {
  static std::once_flag initialized;
  static int initStatus = ARES_SUCCESS;
  std::call_once(initialized, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return Fail(Format("lookup: %s", ares_strerror(initStatus)));

  auto p = std::make_shared<impl>(ex, host, std::move(done));
  std::unique_ptr<HostLookup> lookup(new HostLookup(p));
  ares_options opts{};
  opts.sock_state_cb = &impl::socketState;
  opts.sock_state_cb_data = p.get();
  if (int rc = ares_init_options(&p->channel, &opts, ARES_OPT_SOCK_STATE_CB); rc != ARES_SUCCESS) {
    p->channel = nullptr;
    return Fail(Format("lookup: %s", ares_strerror(rc)));
  }
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(p->channel, servers.c_str()); rc != ARES_SUCCESS) {
      return Fail(Format("lookup: DNS servers %q: %s", servers, ares_strerror(rc)));
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  ares_getaddrinfo(p->channel, host.c_str(), port.c_str(), &hints, &impl::answered, p.get());
  p->armTimer();
  return lookup;
}

HostLookup::~HostLookup() { p_->close(); }

}  // namespace tavrin::lookup
