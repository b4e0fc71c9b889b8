// Blocking byte-stream I/O on a connected named pipe, for servers that run one task per
// connection and must be able to end them all from another thread. Windows only.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/control_socket.h"

namespace tavrin::platform {

extern const Error ErrPipeStreamClosed;  // "pipe stream closed"

class PipeStream {
 public:
  // Takes over a pipe opened for overlapped I/O (ControlPipeListener::Accept, DialControlPipe).
  static Result<std::unique_ptr<PipeStream>> Adopt(NativeHandle pipe);
  ~PipeStream();
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // Waits for bytes and returns how many arrived; 0 once the other end has hung up.
  Result<size_t> Read(std::span<char> buf);
  // Returns once all of data is written.
  Status Write(std::string_view data);
  // Ends a waiting Read or Write, and every later one, with ErrPipeStreamClosed. Any thread.
  void Close();

  struct Impl;

 private:
  explicit PipeStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::platform
