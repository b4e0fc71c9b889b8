// A level-triggered flag a receive function can sleep on together with its UDP socket: an
// eventfd on Linux, a manual-reset event on Windows.
#pragma once

#include <memory>

#include "base/error.h"

namespace tavrin::magicsock {

#ifdef _WIN32
using ReadyHandle = void*;  // the event's HANDLE
#else
using ReadyHandle = int;  // the eventfd
#endif

class ReadySignal {
 public:
  static Result<std::unique_ptr<ReadySignal>> Create();
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  // Raises or lowers the flag; the caller changes it only when it differs.
  void Set(bool ready);
  ReadyHandle Native() const { return h_; }

 private:
  explicit ReadySignal(ReadyHandle h) : h_(h) {}
  const ReadyHandle h_;
};

}  // namespace tavrin::magicsock
