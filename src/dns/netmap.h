// The resolver's name tables, rebuilt from each network map.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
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

  // What one query works with; the tables are never modified once published.
  struct View {
    std::string domain;
    std::shared_ptr<const NameTable> forward;  // "laptop.mesh.internal." -> "100.64.0.7"
    std::shared_ptr<const NameTable> reverse;  // "100.64.0.7" -> "laptop.mesh.internal."
    std::vector<std::string> upstreams;
  };
  View Snapshot() const;
  // The tables as ready answers, for the queries that need nothing else.
  std::shared_ptr<const MeshAnswers> Answers() const;

  // Replaces both tables; the first claim on a name wins, entries that do not parse or whose
  // name cleans to nothing are skipped.
  void Update(const std::vector<NodeEntry>& entries);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const NameTable> forward_;
  std::shared_ptr<const NameTable> reverse_;
  std::vector<std::string> upstreams_;
  std::string domain_;
  std::shared_ptr<const MeshAnswers> answers_;
};

}  // namespace tavrin::dns
