#include <boost/asio/windows/stream_handle.hpp>

#include "base/format.h"
#include "localapi/session.h"
#include "localapi/transport.h"
#include "platform/control_socket.h"

namespace tavrin::localapi {
namespace {

namespace asio = boost::asio;

class pipeConnection : public Connection {
 public:
  explicit pipeConnection(platform::NativeHandle pipe) : pipe_(pipe) {}
  ~pipeConnection() override { platform::CloseNativeHandle(pipe_); }

  void Serve(asio::io_context& ioc, const Router& router, const ServerLimits& limits) override {
    Caller caller;
    if (auto id = platform::PipeClientIdentity(pipe_)) {
      caller.id = *id;
    } else {
      caller.err = id.error();
    }
    asio::windows::stream_handle stream(ioc);
    boost::system::error_code ec;
    stream.assign(std::exchange(pipe_, nullptr), ec);
    if (ec) return;
    // A pipe has no half-close: the handle goes with the stream, after the last reply.
    ServeHTTP(ioc, stream, router, caller, limits);
  }

 private:
  platform::NativeHandle pipe_;
};

class pipeListener : public Listener {
 public:
  explicit pipeListener(std::unique_ptr<platform::ControlPipeListener> pipe) : pipe_(std::move(pipe)) {}

  Result<std::unique_ptr<Connection>> Accept() override {
    auto pipe = pipe_->Accept();
    if (!pipe) {
      if (Is(pipe.error(), platform::ErrPipeListenerClosed)) return Fail(ErrServerClosed);
      // The listener keeps its waiting pipe instance through any failure (the system short of
      // handles or memory for the next one, say), so a later Accept can work.
      return Fail(TransientAcceptFailure(pipe.error().message()));
    }
    return std::unique_ptr<Connection>(new pipeConnection(*pipe));
  }

  void Close() override { pipe_->Close(); }

 private:
  const std::unique_ptr<platform::ControlPipeListener> pipe_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const std::string& path, const SocketOwner& owner) {
  auto pipe = platform::ControlPipeListener::Listen(path, platform::OwnerCallerSID(owner.sid, platform::ValidSID));
  if (!pipe) return Fail(pipe.error());
  return std::unique_ptr<Listener>(new pipeListener(std::move(*pipe)));
}

std::set<std::string> AllowedCallers(const SocketOwner& owner) { return AllowedSIDs(owner, platform::ValidSID); }

}  // namespace tavrin::localapi
