// The resolver's name tables, from each network map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "dns/answers.h"

namespace tavrin::dns {

// One name claim: a host name as the control plane gives it and the node's address text.
struct NodeEntry {
  std::string Name;
  std::string IP;
};

using NameTable = std::map<std::string, std::string>;

class NetMap {
 public:
  // Upstreams as "host:port", tried in order; domain is normalised on the first update.
  NetMap(std::vector<std::string> upstreams, std::string domain);

  // What one query of the full path works with: copies of the tables, never modified once
  // handed out (made at the first call after a change, so maps cost no copies).
  struct View {
    std::string domain;
    std::shared_ptr<const NameTable> forward;  // "laptop.mesh.internal." -> "100.64.0.7"
    std::shared_ptr<const NameTable> reverse;  // "100.64.0.7" -> "laptop.mesh.internal."
    std::vector<std::string> upstreams;
  };
  View Snapshot() const;
  // AnswerQuery from the tables as ready answers.
  size_t Answer(std::span<const uint8_t> query, std::span<uint8_t> out) const;

  // Replaces both tables; the first claim on a name wins, entries that do not parse or whose
  // name cleans to nothing are skipped.
  void Update(const std::vector<NodeEntry>& entries);
  // The same for a map that differs from the last one by these entries (the removed ones
  // first), costing what changed; false, with nothing changed, when the outcome would depend
  // on the order of the whole map (a name or an address claimed twice): then Update it.
  bool Change(const std::vector<NodeEntry>& removed, const std::vector<NodeEntry>& added);

 private:
  // The entry's fully qualified name and unmapped address text; none when it is skipped.
  static std::optional<std::pair<std::string, std::string>> claimOf(const NodeEntry& entry,
                                                                   const std::string& domain);

  mutable std::shared_mutex mu_;
  NameTable forward_;
  NameTable reverse_;
  MeshAnswers answers_;
  std::vector<std::string> upstreams_;
  std::string domain_;
  uint64_t version_ = 0;  // counts the changes of the tables
  // Some name or address was claimed more than once in the last map.
  bool contested_ = false;

  // The copies the last Snapshot handed out and the tables' version they hold. Taken before mu_.
  mutable std::mutex viewMu_;
  mutable std::shared_ptr<const NameTable> viewForward_;
  mutable std::shared_ptr<const NameTable> viewReverse_;
  mutable uint64_t viewVersion_ = UINT64_MAX;
};

}  // namespace tavrin::dns
