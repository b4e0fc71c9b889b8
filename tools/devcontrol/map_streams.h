// Network-map streams without a thread each. One feed thread follows the store's changes and
// offers each open stream the maps of the new version; a stream has at most one write in
// flight and keeps only the newest maps it was offered, so a slow reader costs one map, and
// it skips a map equal to the last one it sent.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/mutex.h"
#include "metrics.h"
#include "store.h"

namespace tavrin::devcontrol {

class MapFeed;

class MapStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  // Starts with the current maps; node has been authenticated with token.
  MapStream(MapFeed& feed, NodeRecord node, std::string token);

  // Sends maps (if newer than any offered before) once the write in flight is done.
  void Offer(std::shared_ptr<const MapShare> maps) EXCLUDES(mu_);
  // Ends the stream with status once the write in flight is done.
  void End(grpc::Status status) EXCLUDES(mu_);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // The feed holds a stream while it offers to it; the last release deletes it.
  void Hold() { ++holds_; }
  void Release();

 private:
  void Pump() EXCLUDES(mu_);

  MapFeed& feed_;
  const NodeRecord node_;
  const std::string token_;
  Metrics::Open open_;
  std::atomic<int> holds_{1};  // gRPC's, released by OnDone
  // Guards all that changes, and StartWrite and Finish are issued under it, so each reaction
  // on gRPC's threads is ordered after the stream's earlier uses in a way the detector sees.
  Mutex mu_;
  std::shared_ptr<const MapShare> newest_ GUARDED_BY(mu_);  // not sent yet
  std::optional<uint64_t> offered_ GUARDED_BY(mu_);  // the newest version offered
  bool writing_ GUARDED_BY(mu_) = false;  // a write in flight, or Pump deciding on one
  bool finished_ GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> end_ GUARDED_BY(mu_);
  std::optional<NodeMap> sent_ GUARDED_BY(mu_);
  grpc::ByteBuffer out_ GUARDED_BY(mu_);  // the write in flight
};

class MapFeed {
 public:
  MapFeed(Store& store, Metrics& metrics);
  ~MapFeed();
  MapFeed(const MapFeed&) = delete;
  MapFeed& operator=(const MapFeed&) = delete;

  // The reactor of one StreamNetmap call.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Open(const Result<NodeRecord>& node, const std::string& token);

 private:
  friend class MapStream;
  void Remove(MapStream* s) EXCLUDES(mu_);
  void Run();
  // Holds every open stream and calls fn on each outside the lock.
  template <class Fn>
  void ForEach(Fn fn) EXCLUDES(mu_);

  Store& store_;
  Metrics& metrics_;
  Mutex mu_;
  std::unordered_set<MapStream*> streams_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;  // the store stopped: streams end, new ones are refused
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace tavrin::devcontrol
