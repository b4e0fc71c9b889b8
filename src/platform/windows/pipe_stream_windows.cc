/*
 * Wraps an adopted pipe handle in PipeStream and does each read and write as an overlapped
 * transfer, which waits for either its completion event or the stop event set by Close. After
 * Close, a pending transfer is cancelled and any later one fails at once, and both cases surface
 * as ErrPipeStreamClosed. Read returns 0 when the other end has gone, and Write repeats transfers
 * until all the data is out.
 */
#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "platform/pipe_stream.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

const Error ErrPipeStreamClosed = Error::Sentinel("pipe stream closed");

struct PipeStream::Impl {
  HANDLE pipe = nullptr;
  HANDLE stopped = nullptr;  // manual reset, set by Close
  HANDLE readDone = nullptr;  // one event per direction: a read and a write may overlap
  HANDLE writeDone = nullptr;
  // Owns the pipe handle from Adopt on, so the pipe is closed even when Adopt fails while creating
  // its events.
  ~Impl() {
    for (HANDLE h : {pipe, stopped, readDone, writeDone})
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

  // One overlapped transfer, waited for unless Close comes first. ERROR_SUCCESS or the error.
  DWORD transfer(bool write, void* data, DWORD len, DWORD& done) {
    if (WaitForSingleObject(stopped, 0) == WAIT_OBJECT_0) return ERROR_OPERATION_ABORTED;
    OVERLAPPED ov{};
    ov.hEvent = write ? writeDone : readDone;
    // The events are manual reset, so a signal left over from the previous transfer would
    // otherwise end this wait at once.
    ResetEvent(ov.hEvent);
    BOOL ok = write ? WriteFile(pipe, data, len, nullptr, &ov) : ReadFile(pipe, data, len, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return GetLastError();
    HANDLE waits[] = {ov.hEvent, stopped};
    // When both handles are signalled, the wait reports the lower index, so a finished transfer
    // wins over Close.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &done, TRUE);  // ov must outlive the operation
      return ERROR_OPERATION_ABORTED;
    }
    return GetOverlappedResult(pipe, &ov, &done, FALSE) ? ERROR_SUCCESS : GetLastError();
  }
};

PipeStream::PipeStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeStream::~PipeStream() = default;

Result<std::unique_ptr<PipeStream>> PipeStream::Adopt(NativeHandle pipe) {
  auto impl = std::make_unique<Impl>();
  impl->pipe = pipe;
  impl->stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl->stopped || !impl->readDone || !impl->writeDone) {
    return Fail(Errorf("create event: %w", Error(SystemMessage(GetLastError()))));
  }
  return std::unique_ptr<PipeStream>(new PipeStream(std::move(impl)));
}

Result<size_t> PipeStream::Read(std::span<char> buf) {
  DWORD done = 0;
  // Reads longer than MAXDWORD are capped, so the caller gets at most that many bytes per call.
  DWORD len = static_cast<DWORD>(std::min<size_t>(buf.size(), MAXDWORD));
  switch (DWORD err = impl_->transfer(false, buf.data(), len, done)) {
    case ERROR_SUCCESS:
    case ERROR_MORE_DATA:  // a message-mode client: the rest comes with the next read
      return size_t{done};
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      // A broken or disconnected pipe reads as end of stream, 0 bytes, rather than an error.
      return 0;
    case ERROR_OPERATION_ABORTED:
      return Fail(ErrPipeStreamClosed);
    default:
      return Fail(Errorf("pipe read: %w", Error(SystemMessage(err))));
  }
}

Status PipeStream::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    DWORD len = static_cast<DWORD>(std::min<size_t>(data.size(), MAXDWORD));
    DWORD err = impl_->transfer(true, const_cast<char*>(data.data()), len, done);
    if (err == ERROR_OPERATION_ABORTED) return Fail(ErrPipeStreamClosed);
    if (err != ERROR_SUCCESS) return Fail(Errorf("pipe write: %w", Error(SystemMessage(err))));
    // A short write only advances past what was sent; e.g. 5,000,000,000 bytes go out first as at
    // most 4,294,967,295 (MAXDWORD), then the rest.
    data.remove_prefix(done);
  }
  return {};
}

// Only signals the event; the handles stay open until the PipeStream is destroyed, and Close may
// be called while a transfer waits.
void PipeStream::Close() { SetEvent(impl_->stopped); }

}  // namespace tavrin::platform
