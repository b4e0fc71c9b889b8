// Serves UAPI on the interface's protected named pipe for the standard WireGuard tools.
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/accept_backoff.h"
#include "base/format.h"
#include "base/thread_name.h"
#include "platform/control_socket.h"
#include "platform/pipe_stream.h"
#include "wg/device.h"
#include "wg/uapi_serve.h"

namespace tavrin::wg {
namespace {

using platform::ControlPipeListener;
using platform::PipeStream;

class PipeUapiServer final : public UapiServer {
 public:
  PipeUapiServer(std::unique_ptr<ControlPipeListener> listener, Device* dev)
      : listener_(std::move(listener)), dev_(dev) {
    accept_ = std::thread([this] {
      NameThisThread("wg-uapi");
      AcceptLoop();
    });
  }
  ~PipeUapiServer() override { (void)Close(); }

  Status Close() override {
    std::call_once(closed_, [this] {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      wake_.notify_all();
      listener_->Close();
      accept_.join();
      // Closes the waiting instance too: a client that connected to it just now, unseen by
      // Accept, must see the pipe end rather than wait on it for good.
      listener_.reset();
      {
        std::lock_guard lock(mu_);
        for (auto& c : conns_) c.stream->Close();
      }
      for (auto& c : conns_) c.thread.join();
      conns_.clear();
    });
    return {};
  }

 private:
  // One client; done is guarded by mu_ and set by its task as it ends.
  struct Conn {
    std::shared_ptr<PipeStream> stream;
    std::thread thread;
    bool done = false;
  };
  using ConnIt = std::list<Conn>::iterator;

  // Ends when Close closes the listener.
  void AcceptLoop() {
    AcceptBackoff backoff("[uapi]");
    for (;;) {
      Reap();
      auto pipe = listener_->Accept();
      if (!pipe && Is(pipe.error(), platform::ErrPipeListenerClosed)) return;
      if (!pipe) {
        // The listener keeps its waiting instance through a failure (the system short of
        // handles or memory for the next one, say): a later Accept can work.
        auto delay = backoff.Failed(Format("UAPI pipe: %v", pipe.error()));
        std::unique_lock lock(mu_);
        if (wake_.wait_for(lock, delay, [this] { return stopping_; })) return;
        continue;
      }
      backoff.Succeeded();
      auto stream = PipeStream::Adopt(*pipe);
      if (!stream) {
        platform::CloseNativeHandle(*pipe);
        continue;
      }
      Spawn(std::shared_ptr<PipeStream>(std::move(*stream)));
    }
  }

  void Spawn(std::shared_ptr<PipeStream> stream) {
    std::lock_guard lock(mu_);
    ConnIt it = conns_.emplace(conns_.end());
    it->stream = stream;
    try {
      it->thread = std::thread([this, it, stream] {
        NameThisThread("wg-uapi-conn");
        Serve(*stream);
        std::lock_guard lock(mu_);
        it->done = true;
      });
    } catch (const std::system_error&) {
      conns_.erase(it);  // no task to answer on: the client sees the pipe close
    }
  }

  // Joins the tasks of connections that ended.
  void Reap() {
    std::list<Conn> ended;
    {
      std::lock_guard lock(mu_);
      for (ConnIt it = conns_.begin(); it != conns_.end();) {
        ConnIt next = std::next(it);
        if (it->done) ended.splice(ended.end(), conns_, it);
        it = next;
      }
    }
    for (auto& c : ended) c.thread.join();
  }

  void Serve(PipeStream& s) {
    auto read = [&s](std::span<char> buf) -> size_t {
      auto r = s.Read(buf);
      return r ? *r : 0;
    };
    auto write = [&s](std::string_view data) { return s.Write(data).has_value(); };
    ServeUapiConnection(*dev_, read, write);
  }

  std::unique_ptr<ControlPipeListener> listener_;
  Device* dev_;
  std::once_flag closed_;
  std::thread accept_;
  std::mutex mu_;  // guards conns_' done flags and stopping_
  std::condition_variable wake_;  // ends the pause between failed accepts
  bool stopping_ = false;
  std::list<Conn> conns_;
};

}  // namespace

Result<std::unique_ptr<UapiServer>> UapiServer::Listen(const std::string& ifname, Device* dev) {
  // The name becomes part of the pipe's path: no separators, nothing that climbs out of it.
  if (ifname.empty() || ifname.find_first_of("\\/") != std::string::npos || ifname.starts_with("."))
    return Fail(Format("invalid interface name %q", ifname));
  auto listener = ControlPipeListener::ListenWithAccess(platform::UapiPipePath(ifname), platform::UapiPipeSDDL(),
                                                        "UAPI pipe");
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<UapiServer>(new PipeUapiServer(std::move(*listener), dev));
}

}  // namespace tavrin::wg
