// What the control plane counts for its /metrics page, shared by its listeners.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tavrin::devcontrol {

struct Metrics {
  std::atomic<uint64_t> registrations{0};      // answered successfully
  std::atomic<int64_t> map_streams{0};         // open now
  std::atomic<int64_t> relay_connections{0};   // open now
  std::atomic<uint64_t> relay_bytes{0};        // forwarded
  std::atomic<uint64_t> stun_answers{0};

  // Counts one open thing for as long as it lives.
  class Open {
   public:
    explicit Open(std::atomic<int64_t>& gauge) : gauge_(gauge) { ++gauge_; }
    ~Open() { --gauge_; }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    std::atomic<int64_t>& gauge_;
  };
};

// The Prometheus text exposition of metrics and the mesh's node count.
std::string PrometheusText(const Metrics& metrics, size_t nodes);

}  // namespace tavrin::devcontrol
