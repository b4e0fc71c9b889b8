// Reaches the daemon's session fields (a friend of Daemon).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/daemon.h"

namespace tavrin::client {

// Each helper takes d.mu, shared for reads and exclusive for writes, so it is ordered with the
// daemon's own threads.
struct SessionTestAccess {
  // Plants the parts and node ID straight into the daemon without starting a session; a null
  // pointer stands for a missing part.
  static void attach(Daemon& d, std::shared_ptr<WireGuardEngine> e, std::shared_ptr<SocketLayer> s,
                     std::string nodeID) {
    MutexLock lock(d.mu);
    d.engine = std::move(e);
    d.sock = std::move(s);
    d.nodeID = std::move(nodeID);
  }
  static void setRelay(Daemon& d, std::shared_ptr<RelayClient> r) {
    MutexLock lock(d.mu);
    d.derp = std::move(r);
  }
  static bool relayRestricted(Daemon& d) {
    ReaderMutexLock lock(d.mu);
    return d.relayRestrictedByPolicy;
  }
  // peerRowsLocked needs d.mu held, which the reader lock provides.
  static std::vector<PeerInfo> peers(Daemon& d) {
    ReaderMutexLock lock(d.mu);
    return d.peerRowsLocked();
  }
  // Replaces the whole peer list. peerListSeen ends up holding the last row's LastSeen.
  static void setPeers(Daemon& d, std::vector<PeerInfo> rows) {
    MutexLock lock(d.mu);
    d.peerList.clear();
    for (PeerInfo& row : rows) {
      auto p = std::make_shared<MapPeer>();
      d.peerListSeen = row.LastSeen;
      p->info = std::move(row);
      d.peerList.push_back(std::move(p));
    }
  }
};

}  // namespace tavrin::client
