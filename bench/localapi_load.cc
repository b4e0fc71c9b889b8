// Load on a running daemon's local API: CLIENTS threads share TOTAL requests, alternating
// GET /status and GET /peers, each on a connection of its own as the tavrin command makes it.
// Every reply must be 200 with JSON of the shape the commands decode; prints the request rate
// and latency percentiles, and exits 1 if any reply was wrong.
//   localapi_load SOCKET [CLIENTS] [TOTAL]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "localapi/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::localapi::Call;

const std::vector<std::string> kStatusKeys = {
    "connected",      "control",         "hostname",         "interface",        "ip",
    "peer_count",     "public_endpoint", "relay",            "relay_connected",  "relay_restricted",
    "server",         "state",           "state_detail",     "update_available", "update_url",
    "update_version", "uptime"};
const std::vector<std::string> kPeerKeys = {"name", "path",      "rtt",      "dns_name", "node_key",
                                            "ip",   "last_seen", "handshake", "tx_bytes", "rx_bytes"};

bool hasKeys(const nlohmann::json& obj, const std::vector<std::string>& keys) {
  return obj.is_object() && std::ranges::all_of(keys, [&](const std::string& k) { return obj.contains(k); });
}

// Empty when the reply is what the target should give, else what is wrong with it.
std::string check(const std::string& target, unsigned status, const std::string& body) {
  if (status != 200) return tavrin::Format("status %d", status);
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return "malformed JSON";
  if (target == "/status") return hasKeys(doc, kStatusKeys) ? "" : "status object lacks keys";
  if (!doc.is_array()) return "peers reply is no list";
  for (const auto& row : doc) {
    if (!hasKeys(row, kPeerKeys)) return "peer row lacks keys";
  }
  return "";
}

double percentile(const std::vector<double>& sorted, double p) {
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s SOCKET [CLIENTS] [TOTAL]\n", argv[0]);
    return 2;
  }
  const std::string socket = argv[1];
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  const int total = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (clients <= 0 || total <= 0) {
    std::fprintf(stderr, "CLIENTS and TOTAL must be positive\n");
    return 2;
  }

  std::atomic<int> next{0};
  std::mutex mu;  // guards latencies and failures
  std::vector<double> latencies;
  std::vector<std::string> failures;
  std::latch start(clients + 1);
  Clock::time_point began;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        std::vector<std::string> bad;
        start.arrive_and_wait();
        for (int i; (i = next.fetch_add(1)) < total;) {
          const std::string target = i % 2 == 0 ? "/status" : "/peers";
          const auto t0 = Clock::now();
          auto reply = Call(socket, "GET", target);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          std::string wrong = reply ? check(target, reply->status, reply->body) : tavrin::Format("%v", reply.error());
          if (!wrong.empty()) bad.push_back(target + ": " + wrong);
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
        failures.insert(failures.end(), bad.begin(), bad.end());
      });
    }
    began = Clock::now();
    start.arrive_and_wait();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  std::ranges::sort(latencies);
  std::printf("requests %zu failed %zu clients %d seconds %.3f rps %.0f p50_ms %.2f p90_ms %.2f p99_ms %.2f max_ms %.2f\n",
              latencies.size(), failures.size(), clients, seconds, static_cast<double>(latencies.size()) / seconds,
              percentile(latencies, 0.50), percentile(latencies, 0.90), percentile(latencies, 0.99), latencies.back());
  for (size_t i = 0; i < failures.size() && i < 10; ++i) std::fprintf(stderr, "wrong reply: %s\n", failures[i].c_str());
  return failures.empty() ? 0 : 1;
}
