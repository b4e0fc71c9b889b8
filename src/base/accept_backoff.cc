#include "base/accept_backoff.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/timefmt.h"

namespace tavrin {

AcceptError ClassifyAcceptError(int err) {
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
