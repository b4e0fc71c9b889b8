/*
 * Windows ReadySignal: a manual-reset event created unsignaled. It stays signaled until Set(false)
 * resets it, so waiters see a level rather than a pulse.
 */
#include <windows.h>

#include "base/format.h"
#include "magicsock/ready_signal.h"

namespace tavrin::magicsock {

Result<std::unique_ptr<ReadySignal>> ReadySignal::Create() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return Fail(Format("magicsock: create event: error %d", int64_t{GetLastError()}));
  return std::unique_ptr<ReadySignal>(new ReadySignal(h));
}

ReadySignal::~ReadySignal() { CloseHandle(h_); }

void ReadySignal::Set(bool ready) { ready ? SetEvent(h_) : ResetEvent(h_); }

}  // namespace tavrin::magicsock
