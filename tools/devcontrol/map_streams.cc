#include "map_streams.h"

#include <vector>

#include "base/handoff.h"
#include "base/log.h"
#include "grpc_status.h"

namespace tavrin::devcontrol {
namespace {

using namespace std::chrono_literals;

// Part of a piece many maps share, kept alive for as long as gRPC holds the slice.
grpc::Slice SharedSlice(const std::shared_ptr<const std::string>& piece, size_t from, size_t to) {
  auto* keep = new std::shared_ptr<const std::string>(piece);
  return grpc::Slice(
      const_cast<char*>(piece->data()) + from, to - from,
      [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
}

// The map as a message on the wire, its shared pieces not copied.
grpc::ByteBuffer Wire(const NodeMap& map) {
  std::vector<grpc::Slice> slices;
  slices.emplace_back(map.self);
  if (map.skip_begin > 0) slices.push_back(SharedSlice(map.peers, 0, map.skip_begin));
  if (map.skip_end < map.peers->size()) slices.push_back(SharedSlice(map.peers, map.skip_end, map.peers->size()));
  if (!map.tail->empty()) slices.push_back(SharedSlice(map.tail, 0, map.tail->size()));
  return grpc::ByteBuffer(slices.data(), slices.size());
}

class Refused final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  explicit Refused(grpc::Status status) {
    Finish(std::move(status));
    HandOff(this);
  }
  void OnDone() override {
    TakeOver(this);  // gRPC runs OnDone only after the handler that made this has returned
    delete this;
  }
};

}  // namespace

MapStream::MapStream(MapFeed& feed, NodeRecord node, std::string token)
    : feed_(feed), node_(std::move(node)), token_(std::move(token)), open_(feed.metrics_.map_streams) {
  log::Printf("[devcontrol] node %s (%s) opened a map stream", node_.id, node_.hostname);
  HandOff(this);
}

void MapStream::Offer(std::shared_ptr<const MapShare> maps) {
  {
    MutexLock lock(mu_);
    if (finished_ || (offered_ && maps->version() <= *offered_)) return;
    offered_ = maps->version();
    newest_ = std::move(maps);
  }
  Pump();
}

void MapStream::End(grpc::Status status) {
  {
    MutexLock lock(mu_);
    if (!end_) end_ = std::move(status);
  }
  Pump();
}

void MapStream::Pump() {
  while (true) {
    std::shared_ptr<const MapShare> maps;
    {
      MutexLock lock(mu_);
      if (writing_ || finished_) return;
      if (end_) {
        finished_ = true;
        Finish(*end_);
        return;
      }
      if (!newest_) return;
      maps = std::move(newest_);
      newest_.reset();
      writing_ = true;
    }
    // Every map is sent under a session that is still good: expiry and revocation end the stream.
    auto current = feed_.store_.Authenticate(token_, node_.id);
    std::optional<NodeMap> map = current ? maps->For(node_.id) : std::nullopt;
    MutexLock lock(mu_);
    if (map && map != sent_) {
      sent_ = std::move(map);
      out_ = Wire(*sent_);
      StartWrite(&out_);
      return;
    }
    writing_ = false;
    if (!current && !end_) {
      log::Printf("[devcontrol] node %s (%s) map stream ended: %v", node_.id, node_.hostname, current.error());
      end_ = ToGrpc(current.error());
    }
  }
}

// gRPC runs a reaction only after the handler that made the stream returned, on any of its
// threads, ordered out of the detector's sight: each takes the stream over before touching even mu_.
void MapStream::OnWriteDone(bool ok) {
  TakeOver(this);
  {
    MutexLock lock(mu_);
    writing_ = false;
    if (!ok && !end_) {
      log::Printf("[devcontrol] node %s (%s) closed its map stream", node_.id, node_.hostname);
      end_ = grpc::Status::OK;
    }
  }
  Pump();
}

void MapStream::OnCancel() {
  TakeOver(this);
  {
    MutexLock lock(mu_);
    if (finished_ || end_) return;
    log::Printf("[devcontrol] node %s (%s) closed its map stream", node_.id, node_.hostname);
  }
  End(grpc::Status::CANCELLED);
}

void MapStream::OnDone() {
  TakeOver(this);
  // The other reactions' uses end by unlocking mu_ and gRPC runs this one after them: the lock
  // shows that order to the detector.
  { MutexLock lock(mu_); }
  feed_.Remove(this);
  Release();
}

void MapStream::Release() {
  if (--holds_ == 0) delete this;
}

MapFeed::MapFeed(Store& store, Metrics& metrics) : store_(store), metrics_(metrics), thread_([this] { Run(); }) {}

MapFeed::~MapFeed() {
  quit_ = true;
  thread_.join();
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* MapFeed::Open(const Result<NodeRecord>& node, const std::string& token) {
  if (!node) return new Refused(ToGrpc(node.error()));
  auto* s = new MapStream(*this, *node, token);
  bool ending;
  {
    MutexLock lock(mu_);
    ending = ending_;
    if (!ending) streams_.insert(s);
  }
  if (ending) s->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane shutting down"));
  if (!ending) s->Offer(store_.Maps());
  return s;
}

void MapFeed::Remove(MapStream* s) {
  MutexLock lock(mu_);
  streams_.erase(s);
}

template <class Fn>
void MapFeed::ForEach(Fn fn) {
  std::vector<MapStream*> held;
  {
    MutexLock lock(mu_);
    held.reserve(streams_.size());
    for (MapStream* s : streams_) {
      s->Hold();
      held.push_back(s);
    }
  }
  for (MapStream* s : held) {
    fn(*s);
    s->Release();
  }
}

void MapFeed::Run() {
  uint64_t seen = store_.Version();
  while (!quit_) {
    if (store_.WaitChange(seen, 500ms)) {
      auto maps = store_.Maps();
      seen = maps->version();
      ForEach([&](MapStream& s) { s.Offer(maps); });
      continue;
    }
    if (!store_.stopped()) continue;
    {
      MutexLock lock(mu_);
      ending_ = true;
    }
    ForEach([](MapStream& s) { s.End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane shutting down")); });
    return;
  }
}

}  // namespace tavrin::devcontrol
