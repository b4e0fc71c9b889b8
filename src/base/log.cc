/*
 * Writes time-prefixed log lines to an installable sink or to standard error, with one mutex
 * serializing every output.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/timefmt.h"

namespace tavrin::log {

namespace {
std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
std::atomic<bool> g_utc{false};
}  // namespace

std::string Prefix() {
  auto now = std::chrono::system_clock::now();
  std::tm tm = g_utc.load() ? ToUTC(now) : ToLocal(now).tm;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Write(std::string_view message) {
  std::string line = Prefix();
  line += message;
  // A message already ending in a line feed gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // The sink runs under g_mu, so it must not call Write itself; that would deadlock on the
  // non-recursive mutex.
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void SetUTC(bool utc) { g_utc.store(utc); }

}  // namespace tavrin::log
