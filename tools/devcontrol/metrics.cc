/*
 * Renders the counters and gauges as Prometheus text exposition, one block per metric in a fixed
 * order, with the node count supplied by the caller.
 */
#include "metrics.h"

#include "base/format.h"

namespace tavrin::devcontrol {
namespace {

// Appends HELP, TYPE and sample lines; with name tavrin_nodes, type gauge and value 3, the sample
// line reads "tavrin_nodes 3".
void Add(std::string& out, const char* name, const char* type, const char* help, uint64_t value) {
  out += Format("# HELP %s %s\n# TYPE %s %s\n%s %d\n", name, help, name, type, name, value);
}

}  // namespace

std::string PrometheusText(const Metrics& m, size_t nodes) {
  std::string out;
  Add(out, "tavrin_nodes", "gauge", "Nodes in the mesh.", nodes);
  Add(out, "tavrin_map_streams", "gauge", "Open network-map streams.", m.map_streams.load());
  Add(out, "tavrin_registrations_total", "counter", "Registrations answered.", m.registrations.load());
  Add(out, "tavrin_relay_connections", "gauge", "Nodes connected to the relay.", m.relay_connections.load());
  Add(out, "tavrin_relay_bytes_total", "counter", "Bytes of packets the relay forwarded.", m.relay_bytes.load());
  Add(out, "tavrin_stun_answers_total", "counter", "STUN Binding requests answered.", m.stun_answers.load());
  return out;
}

}  // namespace tavrin::devcontrol
