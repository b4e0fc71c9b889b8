/*
 * Turns the text of a UAPI get into one PeerStatus per peer, in order. Each public_key line closes
 * the open peer and starts the next. Known keys fill the open peer, other keys and lines without
 * '=' are ignored, and lines before the first public_key are skipped.
 */
#include "engine/status_dump.h"

#include <charconv>
#include <optional>

namespace tavrin::engine {

namespace {

// An optional leading '+' is dropped. Empty, partly numeric or out-of-range text gives 0: "+7"
// gives 7, "12x" gives 0.
int64_t parseInt64(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

}  // namespace

std::vector<PeerStatus> parseStatus(std::string_view dump) {
  std::vector<PeerStatus> out;
  std::optional<PeerStatus> open;
  while (!dump.empty()) {
    size_t nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    // A last line without a line feed is consumed whole.
    dump.remove_prefix(nl == std::string_view::npos ? dump.size() : nl + 1);
    // Tolerates CRLF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      if (open) out.push_back(std::move(*open));
      open.emplace();
      open->PublicKey = value;
      continue;
    }
    if (!open) continue;
    if (key == "endpoint") {
      open->Endpoint = value;
    } else if (key == "tx_bytes") {
      open->TxBytes = parseInt64(value);
    } else if (key == "rx_bytes") {
      open->RxBytes = parseInt64(value);
    } else if (key == "last_handshake_time_sec") {
      open->LastHandshakeSec = parseInt64(value);
    }
  }
  // The last peer has no following public_key to close it.
  if (open) out.push_back(std::move(*open));
  return out;
}

}  // namespace tavrin::engine
