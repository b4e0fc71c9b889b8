#include "base/accept_backoff.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#ifdef _WIN32
#include <winerror.h>
#endif

#include "base/log.h"
#include "base/timefmt.h"

namespace tavrin {

#ifdef _WIN32
namespace {

// Winsock's codes, as WSAGetLastError or a failed accept gives them; none is also an errno value.
std::optional<AcceptError> classifyWinsock(int code) {
  switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNABORTED:
      return AcceptError::kTransient;
    case WSAEBADF:
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAEFAULT:
      return AcceptError::kListener;
    case WSAECONNRESET:  // that client reset before it was taken
      return AcceptError::kConnection;
    default:
      return std::nullopt;
  }
}

// The system category holds Win32 and Winsock codes here, which the C++ library would compare
// with the portable conditions as if they were errno values.
AcceptError classifyWindows(int code) {
  if (auto c = classifyWinsock(code)) return *c;
  switch (code) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NETNAME_DELETED:  // a client that left before it was taken
      return AcceptError::kTransient;
    case ERROR_INVALID_HANDLE:
      return AcceptError::kListener;
    default:
      return AcceptError::kConnection;
  }
}

}  // namespace
#endif

AcceptError ClassifyAcceptError(int err) {
#ifdef _WIN32
  if (auto c = classifyWinsock(err)) return *c;
#endif
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return AcceptError::kTransient;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptError::kListener;
    default:
      return AcceptError::kConnection;
  }
}

AcceptError ClassifyAcceptError(const std::error_code& ec) {
#ifdef _WIN32
  if (ec.category() == std::system_category()) return classifyWindows(ec.value());
#endif
  if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
      ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory ||
      ec == std::errc::connection_aborted) {
    return AcceptError::kTransient;
  }
  if (ec == std::errc::bad_file_descriptor || ec == std::errc::invalid_argument || ec == std::errc::not_a_socket ||
      ec == std::errc::bad_address) {
    return AcceptError::kListener;
  }
  return AcceptError::kConnection;
}

std::chrono::milliseconds AcceptBackoff::Failed(std::string_view reason) {
  const auto now = now_();
  if (failures_ > 0 && now - last_ >= kCalm) end();
  if (failures_++ == 0) {
    since_ = now;
    log::Printf("%s %s; accepting again once it passes", prefix_, reason);
  }
  last_ = now;
  delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
  return delay_;
}

void AcceptBackoff::Succeeded() {
  if (failures_ == 0) return;
  delay_ = std::chrono::milliseconds(0);
  if (now_() - last_ >= kCalm) end();
}

void AcceptBackoff::end() {
  log::Printf("%s accepting again after %d failed attempts in %s", prefix_, failures_, FormatDuration(last_ - since_));
  failures_ = 0;
  delay_ = std::chrono::milliseconds(0);
}

}  // namespace tavrin
