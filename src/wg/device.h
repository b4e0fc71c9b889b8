// The user-space WireGuard device: the protocol between a TUN device and a datagram
// binding, configured only through UAPI text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/bind.h"
#include "wg/timers.h"
#include "wg/tun.h"

namespace tavrin::wg {

// Where the device logs. Either function may be empty (that level is dropped). The
// device logs errors only at the error level; verbose lines are for debugging.
struct Logger {
  std::function<void(std::string_view line)> verbose;
  std::function<void(std::string_view line)> error;
};
enum class LogLevel { Silent, Error, Verbose };
// A Logger writing to the standard log, each line prefixed with `prefix` (e.g. "(wg0) ").
Logger NewLogger(LogLevel level, std::string prefix);

// UAPI errors carry an errno value; the UAPI reply is "errno=<value>".
int IpcErrorCode(const Error& err);  // 0 when err is null; EPROTO when untagged

class Device {
 public:
  // Creates the device over the TUN device and the binding. The device takes part
  // ownership of both and closes both on Close. The device starts down; call Up.
  // `timers` are the protocol's time constants; only tests change them.
  static std::unique_ptr<Device> Create(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                        Logger logger, const TimerConfig& timers = {});
  virtual ~Device() = default;

  // Opens the binding on the configured listen port and starts moving packets.
  virtual Status Up() = 0;
  // Closes the binding and stops sending; peers and keys are kept.
  virtual Status Down() = 0;
  // Stops every task, closes the binding and the TUN device, zeroes the keys.
  // Closing twice is harmless.
  virtual void Close() = 0;
  // Blocks until Close has been called or the device failed.
  virtual void Wait() = 0;

  // Calls fn once when the device fails for good: reading its TUN device or its binding failed
  // with an error that does not pass (IsTransient). The device then stops moving packets and
  // keeps the error (Failure); its owner closes it. fn runs on one of the device's threads and
  // must not call Close, which waits for them; when the device has failed already, fn runs at
  // once on the caller's thread.
  virtual void SetFailureHandler(std::function<void(const Error&)> fn) = 0;
  // Why the device failed, or a null Error while it works.
  virtual Error Failure() = 0;

  // Applies UAPI "set" text: lines key=value, the body of a "set=1" request without the
  // "set=1" line; a blank line or the end ends it. Errors are tagged with an errno value
  // (IpcErrorCode); the lines before the faulty one stay applied.
  virtual Status IpcSet(std::string_view text) = 0;
  // Counts the "set" texts applied so far, whoever sent them (a failed one counts too).
  virtual uint64_t ConfigVersion() = 0;
  // The UAPI "get" dump: lines key=value, each ending with "\n", without "errno=0".
  virtual Result<std::string> IpcGet() = 0;
  // Answers one complete UAPI request ("get=1\n\n" or "set=1\n...\n\n") with the whole
  // reply text, "errno=N\n\n" included. The UAPI socket server uses it per request.
  virtual std::string IpcHandle(std::string_view request) = 0;
};

// Serves UAPI for a device on /var/run/wireguard/<ifname>.sock (mode 0600), the path the
// standard `wg` tool uses; on Windows on the pipe
// \\.\pipe\ProtectedPrefix\Administrators\WireGuard\<ifname>, open to SYSTEM and Administrators. One background task accepts; one task per connection answers.
class UapiServer {
 public:
  static Result<std::unique_ptr<UapiServer>> Listen(const std::string& ifname, Device* dev);
  virtual ~UapiServer() = default;
  // Stops accepting, ends the connection tasks and removes the socket file.
  virtual Status Close() = 0;
};

}  // namespace tavrin::wg
