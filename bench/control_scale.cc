// Load on the control plane: registers N nodes through tavrin.v1.ControlService on TLS, holds
// one network-map stream per node, then changes one node's endpoints several times and measures
// how long the last of the other N-1 streams takes to receive a map carrying the change.
// Many nodes share a process and a few HTTP/2 connections: a node is named by its session
// token in each call's metadata, not by its connection, so streams of many nodes can share one.
// Maps are searched as raw bytes for the changed endpoint, so the generator does not parse
// N maps of N peers per change and its own cost stays small beside the server's.
//
//   control_scale --server host:port --pin sha256:... --authkey KEY --nodes N
//                 [--stream-server host:port --stream-pin sha256:...] [--changes K] [--channels C] [--server-pid PID]...
// --stream-server opens the streams on a second server sharing the first one's storage, so a
// change made on one is timed until it reaches the streams held by the other.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/mutex.h"
#include "crypto/keys.h"
#include "tavrin/v1/control.grpc.pb.h"
#include "tlsid/trust.h"

namespace {

namespace v1 = ::tavrin::v1;
using Clock = std::chrono::steady_clock;
using tavrin::Mutex;
using tavrin::MutexLock;

struct Options {
  std::string server, stream_server, pin, stream_pin, authkey;
  int nodes = 1000, changes = 10, channels = 8, register_workers = 16;
  int timeout_s = 300;
  std::vector<int> server_pids;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "control_scale: %s\n", why.c_str());
  std::exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value for " + a);
    std::string v = argv[++i];
    auto num = [&] {
      try {
        return std::stoi(v);
      } catch (...) {
        Die("not a number for " + a + ": " + v);
      }
    };
    if (a == "--server") o.server = v;
    else if (a == "--stream-server") o.stream_server = v;
    else if (a == "--pin") o.pin = v;
    else if (a == "--stream-pin") o.stream_pin = v;
    else if (a == "--authkey") o.authkey = v;
    else if (a == "--nodes") o.nodes = num();
    else if (a == "--changes") o.changes = num();
    else if (a == "--channels") o.channels = num();
    else if (a == "--register-workers") o.register_workers = num();
    else if (a == "--timeout") o.timeout_s = num();
    else if (a == "--server-pid") o.server_pids.push_back(num());
    else Die("unknown option " + a);
  }
  if (o.server.empty() || o.pin.empty() || o.authkey.empty()) Die("--server, --pin and --authkey are required");
  if (o.nodes < 2 || o.changes < 1 || o.channels < 1 || o.register_workers < 1) Die("bad counts");
  if (o.stream_server.empty()) o.stream_server = o.server;
  if (o.stream_pin.empty()) o.stream_pin = o.pin;
  return o;
}

// Each stream holds a socket only through its channel, but the server side and the generator's
// own pollers still want descriptors; the soft limit is raised to the hard one.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Separate connections: gRPC shares one connection among channels with equal arguments, so
// each channel gets an argument of its own.
std::vector<std::shared_ptr<grpc::Channel>> Channels(const std::string& address, const std::string& pin, int count) {
  tavrin::tlsid::ClientTrust trust;
  trust.Pin = pin;
  auto creds = trust.Credentials(address);
  if (!creds) Die("credentials: " + creds.error().message());
  std::vector<std::shared_ptr<grpc::Channel>> out;
  for (int i = 0; i < count; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("tavrin.bench.connection", i);
    args.SetMaxReceiveMessageSize(-1);
    out.push_back(grpc::CreateCustomChannel(address, *creds, args));
  }
  return out;
}

// The server's resident memory and CPU seconds (user+system) from /proc.
struct ProcSample {
  long rss_kb = 0;
  double cpu_s = 0;
  int threads = 0;
};

ProcSample Sample(int pid) {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
  // Fields after the command name start at field 3 (state); utime and stime are fields 14 and 15.
  if (f.size() > 12) s.cpu_s = double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
  return s;
}

void Report(const Options& o, const char* phase, std::vector<ProcSample>& last) {
  for (size_t i = 0; i < o.server_pids.size(); ++i) {
    ProcSample now = Sample(o.server_pids[i]);
    std::printf("server %zu after %s: rss %ld MB, cpu %.1f s in this phase, %d threads\n", i + 1, phase,
                now.rss_kb / 1024, now.cpu_s - last[i].cpu_s, now.threads);
    last[i] = now;
  }
  std::fflush(stdout);
}

struct NodeId {
  std::string id, token;
};

std::vector<NodeId> RegisterAll(const Options& o, const std::vector<std::shared_ptr<grpc::Channel>>& channels) {
  std::vector<NodeId> nodes(o.nodes);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string error;
  Mutex mu;
  auto work = [&](int worker) {
    v1::ControlService::Stub stub(channels[worker % channels.size()]);
    for (int i; !failed && (i = next++) < o.nodes;) {
      auto pair = tavrin::crypto::GenerateKeyPair();
      if (!pair) Die("key generation failed");
      v1::RegisterNodeRequest req;
      req.set_node_key(tavrin::Base64Encode(pair->PublicKey));
      req.set_hostname("scale-" + std::to_string(i));
      req.set_os("linux");
      req.set_auth_key(o.authkey);
      v1::RegisterNodeResponse resp;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(o.timeout_s));
      grpc::Status st = stub.RegisterNode(&ctx, req, &resp);
      if (!st.ok() || !resp.error().empty()) {
        MutexLock lock(mu);
        error = st.ok() ? resp.error() : st.error_message();
        failed = true;
        return;
      }
      nodes[i] = {resp.node().id(), resp.session_token()};
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < o.register_workers; ++w) workers.emplace_back(work, w);
  for (auto& t : workers) t.join();
  if (failed) Die("registration failed: " + error);
  return nodes;
}

// One held map stream. Tags on the completion queue are the stream with the low bit telling
// a read (1) from the other steps (0); each stream has one operation pending at a time.
struct Stream {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  grpc::ByteBuffer request, in;
  grpc::Status status;
  int index = 0;
  int step = 0;  // 0: starting, 1: request being written, 2: reading
  bool finished = false;
  int maps = 0;
  int seen_change = -1;  // the last change found in a map of this stream
};

// The endpoint a change sets: unique per change, in the documentation range so it reaches nothing.
std::string Marker(int change) {
  return "192.0.2." + std::to_string(1 + change % 250) + ":" + std::to_string(40000 + change);
}

bool Contains(const grpc::ByteBuffer& buf, const std::string& needle) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return false;
  std::string joined;
  const char* data;
  size_t size;
  if (slices.size() == 1) {
    data = reinterpret_cast<const char*>(slices[0].begin());
    size = slices[0].size();
  } else {
    for (auto& s : slices) joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
    data = joined.data();
    size = joined.size();
  }
  return memmem(data, size, needle.data(), needle.size()) != nullptr;
}

class Fanout {
 public:
  explicit Fanout(int nodes) : nodes_(nodes) {}

  // Starts change c made by node changer: from now on maps are searched for its marker.
  void Begin(int c, int changer) {
    MutexLock lock(mu_);
    change_ = c;
    changer_ = changer;
    marker_ = Marker(c);
    reached_ = 0;
    last_ = Clock::time_point{};
  }
  // Called for every map received by stream s.
  void Map(Stream& s) {
    std::string marker;
    int c;
    {
      MutexLock lock(mu_);
      if (change_ < 0 || s.index == changer_ || s.seen_change == change_) return;
      marker = marker_;
      c = change_;
    }
    if (!Contains(s.in, marker)) return;
    auto now = Clock::now();
    MutexLock lock(mu_);
    if (c != change_) return;
    s.seen_change = c;
    last_ = now;
    if (++reached_ == nodes_ - 1) done_.notify_all();
  }
  void FirstMap() {
    MutexLock lock(mu_);
    if (++first_maps_ == nodes_) done_.notify_all();
  }
  // The moment the last of the other streams had the change; nullopt on timeout.
  std::optional<Clock::time_point> WaitAll(std::chrono::seconds timeout) {
    MutexLock lock(mu_);
    auto deadline = Clock::now() + timeout;
    while (reached_ < nodes_ - 1) {
      if (done_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
    return last_;
  }
  bool WaitFirstMaps(std::chrono::seconds timeout) {
    MutexLock lock(mu_);
    auto deadline = Clock::now() + timeout;
    while (first_maps_ < nodes_) {
      if (done_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
    return true;
  }
  int reached() {
    MutexLock lock(mu_);
    return reached_;
  }

 private:
  const int nodes_;
  Mutex mu_;
  std::condition_variable_any done_;
  int change_ GUARDED_BY(mu_) = -1;
  int changer_ GUARDED_BY(mu_) = -1;
  std::string marker_ GUARDED_BY(mu_);
  int reached_ GUARDED_BY(mu_) = 0;
  int first_maps_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_ GUARDED_BY(mu_);
};

void* Tag(Stream* s, bool read) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(s) | (read ? 1 : 0)); }

// Drives every stream's steps: start, send the request and close the sending side, then read
// maps until the call ends.
void Poll(grpc::CompletionQueue& cq, Fanout& fanout, std::atomic<int>& ended) {
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
    auto bits = reinterpret_cast<uintptr_t>(tag);
    auto* s = reinterpret_cast<Stream*>(bits & ~uintptr_t(1));
    bool read = bits & 1;
    if (s->finished) continue;  // the Finish tag
    if (!ok) {
      s->finished = true;
      ++ended;
      s->call->Finish(&s->status, Tag(s, false));
      continue;
    }
    if (s->step == 0) {
      s->step = 1;
      s->call->WriteLast(s->request, grpc::WriteOptions(), Tag(s, false));
      continue;
    }
    if (s->step == 1) {
      s->step = 2;
      s->call->Read(&s->in, Tag(s, true));
      continue;
    }
    if (read) {
      if (s->maps++ == 0) fanout.FirstMap();
      fanout.Map(*s);
      s->call->Read(&s->in, Tag(s, true));
    }
  }
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[i];
}

int Run(const Options& o) {
  RaiseFileLimit();
  std::vector<ProcSample> last;
  for (int pid : o.server_pids) last.push_back(Sample(pid));

  auto reg_channels = Channels(o.server, o.pin, o.channels);
  auto t0 = Clock::now();
  auto nodes = RegisterAll(o, reg_channels);
  double reg_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("registered %d nodes in %.2f s: %.0f registrations/s\n", o.nodes, reg_s, o.nodes / reg_s);
  Report(o, "registration", last);

  auto stream_channels = o.stream_server == o.server ? reg_channels : Channels(o.stream_server, o.stream_pin, o.channels);
  Fanout fanout(o.nodes);
  std::atomic<int> ended{0};
  grpc::CompletionQueue cq;
  std::vector<std::thread> pollers;
  for (int i = 0; i < 2; ++i) pollers.emplace_back([&] { Poll(cq, fanout, ended); });

  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (auto& ch : stream_channels) stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  std::vector<std::unique_ptr<Stream>> streams;
  t0 = Clock::now();
  for (int i = 0; i < o.nodes; ++i) {
    auto s = std::make_unique<Stream>();
    s->index = i;
    s->ctx.AddMetadata("authorization", "Bearer " + nodes[i].token);
    v1::StreamNetmapRequest req;
    req.set_node_id(nodes[i].id);
    bool own;
    if (!grpc::SerializationTraits<v1::StreamNetmapRequest>::Serialize(req, &s->request, &own).ok()) Die("serialize");
    s->call = stubs[i % stubs.size()]->PrepareCall(&s->ctx, "/tavrin.v1.ControlService/StreamNetmap", &cq);
    s->call->StartCall(Tag(s.get(), false));
    streams.push_back(std::move(s));
  }
  if (!fanout.WaitFirstMaps(std::chrono::seconds(o.timeout_s))) Die("not every stream received its first map in time");
  double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d streams opened, each with its first map, in %.2f s\n", o.nodes, open_s);
  Report(o, "opening the streams", last);

  v1::ControlService::Stub stub(reg_channels[0]);
  std::vector<double> ms;
  for (int c = 0; c < o.changes; ++c) {
    int changer = (c * 7919) % o.nodes;
    fanout.Begin(c, changer);
    v1::UpdateEndpointsRequest req;
    req.set_node_id(nodes[changer].id);
    req.add_endpoints(Marker(c));
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + nodes[changer].token);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(o.timeout_s));
    v1::UpdateEndpointsResponse resp;
    auto start = Clock::now();
    grpc::Status st = stub.UpdateEndpoints(&ctx, req, &resp);
    if (!st.ok()) Die("endpoint update failed: " + st.error_message());
    auto last_at = fanout.WaitAll(std::chrono::seconds(o.timeout_s));
    if (!last_at) {
      Die("change " + std::to_string(c) + " reached only " + std::to_string(fanout.reached()) + " of " +
          std::to_string(o.nodes - 1) + " streams in time (" + std::to_string(ended.load()) + " streams ended)");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*last_at - start).count());
    std::printf("change %d: last of %d streams had it after %.0f ms\n", c + 1, o.nodes - 1, ms.back());
    std::fflush(stdout);
  }
  std::printf("fan-out to the last stream over %d changes: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", o.changes,
              Percentile(ms, 50), Percentile(ms, 99), *std::max_element(ms.begin(), ms.end()));
  Report(o, "the changes", last);
  if (ended.load() > 0) Die(std::to_string(ended.load()) + " streams ended during the run");

  for (auto& s : streams) s->ctx.TryCancel();
  // Every stream ends with a failed read after the cancel, then its Finish completes.
  while (ended.load() < o.nodes) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cq.Shutdown();
  for (auto& t : pollers) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(ParseArgs(argc, argv)); }
