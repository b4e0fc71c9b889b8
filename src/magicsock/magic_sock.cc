// The socket layer's construction, binding operations and control operations.
#include "magicsock/magic_sock.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "magicsock/local_endpoints.h"
#include "magicsock/udp_session.h"
#include "platform/interface_addrs.h"
#include "wg/udp_batch.h"

namespace tavrin::magicsock {

const Error ErrEmptyEndpoint = Error::Sentinel("magicsock: empty endpoint");
const Error ErrUnknownPeer = Error::Sentinel("magicsock: unknown peer");
const Error ErrNoPath = Error::Sentinel("magicsock: no path to peer");

namespace {

// 7 << 20 is 7 MiB per direction; a refusal is only logged in Open and does not fail it.
constexpr int kSocketBufferBytes = 7 << 20;
// The interval at which WaitForDirectPath re-reads PeerPaths until ctx ends.
constexpr auto kWaitForDirectPoll = std::chrono::milliseconds(200);

}  // namespace

// Any value other than Direct or Relay prints as "none".
std::string_view String(PathType t) {
  switch (t) {
    case PathType::Direct:
      return "direct";
    case PathType::Relay:
      return "relay";
    default:
      return "none";
  }
}

MagicSock::MagicSock(std::vector<std::string> stunServers) : MagicSock(std::move(stunServers), Options{}) {}

// opts_ is declared first, so it is already set when the peer table takes its keyHash. The default
// logger writes to the standard log until SetLogger replaces it.
MagicSock::MagicSock(std::vector<std::string> stunServers, Options options)
    : opts_(std::move(options)),
      stunServers_(std::move(stunServers)),
      // The table logs with mu_ held, as every other locked path here does.
      peers_([this](std::string_view line) REQUIRES_SHARED(mu_) { logf(std::string(line)); }, opts_.keyHash),
      logf_([](std::string_view line) { log::Write("[magicsock] " + std::string(line)); }),
      stunLookup_(std::make_unique<STUNLookup>(opts_.resolveSTUN)) {}

// Close detaches the session first, and the STUN lookup is then destroyed. Joining the relay
// readers only returns once their clients are closed, which the header makes the caller's duty.
MagicSock::~MagicSock() {
  (void)Close();
  stunLookup_.reset();
  MutexLock lock(readersMu_);
  for (std::thread& t : relayReaders_) t.join();
}

// Lines are dropped when SetLogger was given an empty function.
void MagicSock::logf(const std::string& line) const {
  if (logf_) logf_(line);
}

Result<wg::BindOpenResult> MagicSock::Open(uint16_t port) {
  MutexLock lock(mu_);
  // A second Open without Close fails with wg::ErrBindAlreadyOpen instead of replacing the live
  // socket.
  if (sess_) return Fail(wg::ErrBindAlreadyOpen);
  auto s = udpSession::Listen(port);
  if (!s) return Fail(Errorf("magicsock: listen on port %d: %w", port, s.error()));
  std::shared_ptr<udpSession> sess = std::move(*s);
  wg::BufferRefusals refused = wg::EnlargeSocketBuffers(sess->fd(), kSocketBufferBytes);
  if (refused.receive) logf(Format("could not enlarge UDP receive buffer: %v", refused.receive));
  if (refused.send) logf(Format("could not enlarge UDP send buffer: %v", refused.send));
  // The public endpoint belongs to the old socket; peers and their paths carry over.
  stun_.reset();
  sess_ = sess;
  // The maintenance loop runs on a thread stored in the session itself and returns when the
  // session's wait reports Closed.
  sess->maintainer = std::thread([this, p = sess.get()] {
    NameThisThread("sock-maintain");
    maintain(p);
  });
  wg::BindOpenResult out;
  out.port = sess->port();
  // The device gets a single receive function, bound to this session.
  out.receivers.push_back(makeReceiveFunc(sess));
  return out;
}

Status MagicSock::Close() {
  std::shared_ptr<udpSession> s;
  {
    MutexLock lock(mu_);
    // sess_ is moved out under the lock, so Port and later notifications see no session from here
    // on, while Shutdown runs without mu_.
    s = std::move(sess_);
  }
  // A lookup still running finishes on its own thread; Close does not wait for it.
  stunLookup_->Cancel();
  if (s) s->Shutdown();
  return {};
}

// The mark is ignored and the call always succeeds.
Status MagicSock::SetMark(uint32_t) { return {}; }

Result<wg::EndpointPtr> MagicSock::ParseEndpoint(std::string_view text) {
  if (text.empty()) return Fail(ErrEmptyEndpoint);
  // Any non-empty text is accepted as a node key; it is not checked against the peer table.
  return wg::EndpointPtr(endpointFor(std::string(text)));
}

std::string MagicSock::DumpEndpoint(const wg::Endpoint& ep) {
  // An endpoint not of this socket's type dumps as empty.
  auto* dst = dynamic_cast<const peerEndpoint*>(&ep);
  if (!dst) return "";
  ReaderMutexLock lock(mu_);
  PeerPtr p = peers_.peer(dst->nodeKey());
  if (!p) return "";
  // A direct path counts only while directPathValidAt holds at the option clock; otherwise the
  // first listed candidate is used. For example, candidates [a, b] with no valid direct path dump
  // a.
  if (directPathValidAt(p.get(), opts_.clock())) return p->bestAddr.String();
  return p->candidate.empty() ? "" : p->candidate.front().String();
}

std::shared_ptr<peerEndpoint> MagicSock::endpointFor(const std::string& nodeKey) {
  {
    // The shared lock serves the common hit. try_emplace under the exclusive lock then keeps two
    // racing callers from making two objects for one key.
    ReaderMutexLock lock(epMu_);
    if (auto it = endpoints_.find(nodeKey); it != endpoints_.end()) return it->second;
  }
  MutexLock lock(epMu_);
  auto [it, fresh] = endpoints_.try_emplace(nodeKey);
  if (fresh) it->second = std::make_shared<peerEndpoint>(nodeKey);
  return it->second;
}

void MagicSock::SetIdentity(const crypto::Key& privateKey, std::string nodeKey) {
  MutexLock lock(mu_);
  peers_.SetIdentity(privateKey, std::move(nodeKey));
}

// The old client is swapped out under mu_, but its reader is not stopped here. Passing null or the
// same client again starts no new reader.
void MagicSock::SetDERPClient(std::shared_ptr<RelayLink> client) {
  std::shared_ptr<RelayLink> old;
  {
    MutexLock lock(mu_);
    old = std::exchange(derp_, client);
  }
  if (!client || client == old) return;
  MutexLock lock(readersMu_);
  relayReaders_.emplace_back([this, client] {
    NameThisThread("relay-read");
    readDERP(client);
  });
}

void MagicSock::SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes) {
  std::shared_ptr<udpSession> s;
  {
    MutexLock lock(mu_);
    peers_.SetTunnelPrefixes(prefixes, opts_.clock());
    s = sess_;
  }
  // A dropped direct path is looked for again from the next tick.
  if (s) s->NotifyPeersChanged();
}

void MagicSock::UpdatePeers(const std::vector<PeerCandidates>& peers) {
  // Taken before mu_: epMu_ is never taken while mu_ is held for writing.
  std::vector<std::shared_ptr<peerEndpoint>> endpoints;
  endpoints.reserve(peers.size());
  for (const PeerCandidates& p : peers) endpoints.push_back(endpointFor(p.NodeKey));
  std::shared_ptr<udpSession> s;
  {
    MutexLock lock(mu_);
    peers_.UpdatePeers(peers, opts_.clock(), endpoints);
    s = sess_;
  }
  // A new peer is pinged from the next tick, not the next round.
  if (s) s->NotifyPeersChanged();
}

void MagicSock::ChangePeers(const std::vector<PeerCandidates>& changed, const std::vector<std::string>& removed) {
  std::vector<std::shared_ptr<peerEndpoint>> endpoints;
  endpoints.reserve(changed.size());
  for (const PeerCandidates& p : changed) endpoints.push_back(endpointFor(p.NodeKey));
  std::shared_ptr<udpSession> s;
  {
    MutexLock lock(mu_);
    peers_.ChangePeers(changed, removed, opts_.clock(), endpoints);
    s = sess_;
  }
  // A change that only removes peers does not wake the maintainer, since there is no new peer to
  // ping.
  if (s && !changed.empty()) s->NotifyPeersChanged();
}

void MagicSock::SetLogger(Logf fn) {
  MutexLock lock(mu_);
  logf_ = std::move(fn);
}

std::vector<PathInfo> MagicSock::PeerPaths() const {
  std::shared_ptr<RelayLink> derp;
  {
    ReaderMutexLock lock(mu_);
    derp = derp_;
  }
  // Asked outside the lock: the relay client is another component.
  bool relayUp = derp && derp->Connected();
  // mu_ is taken a second time, so relayUp and the peer set may come from slightly different
  // moments.
  ReaderMutexLock lock(mu_);
  Clock::time_point now = opts_.clock();
  std::vector<PathInfo> out;
  for (const PeerPtr& p : peers_.allPeers()) {
    PathInfo info;
    info.NodeKey = p->nodeKey;
    info.LastDirect = p->lastDirect;
    info.Candidates = p->candidate;
    // A peer with neither a valid direct path nor a connected relay keeps PathInfo's default Path.
    if (directPathValidAt(p.get(), now)) {
      info.Path = PathType::Direct;
      info.DirectAddr = p->bestAddr;
      info.RTT = p->rttDirect;
    } else if (relayUp) {
      info.Path = PathType::Relay;
    }
    out.push_back(std::move(info));
  }
  return out;
}

Status MagicSock::WaitForDirectPath(const Context& ctx) const {
  for (;;) {
    auto paths = PeerPaths();
    // An empty peer set never counts as done, so with no peers this only ends when ctx does.
    if (!paths.empty() &&
        std::ranges::all_of(paths, [](const PathInfo& p) { return p.Path == PathType::Direct; }))
      return {};
    // A true result from WaitFor means ctx ended before the poll interval, and ctx's error is
    // returned.
    if (ctx.WaitFor(kWaitForDirectPoll)) return Fail(ctx.Err());
  }
}

uint16_t MagicSock::Port() const {
  ReaderMutexLock lock(mu_);
  return sess_ ? sess_->port() : 0;
}

std::optional<netip::AddrPort> MagicSock::PublicEndpoint() const {
  ReaderMutexLock lock(mu_);
  netip::AddrPort a = stun_.PublicEndpoint();
  if (!a.IsValid()) return std::nullopt;
  return a;
}

std::vector<std::string> MagicSock::LocalEndpoints() const {
  netip::AddrPort stunAddr;
  uint16_t port = 0;
  {
    ReaderMutexLock lock(mu_);
    stunAddr = stun_.PublicEndpoint();
    port = sess_ ? sess_->port() : 0;
  }
  // If the interface list cannot be read, only the STUN endpoint is reported.
  auto addrs = platform::InterfaceAddrs();
  std::vector<netip::Addr> none;
  return magicsock::LocalEndpoints(stunAddr, port, addrs ? *addrs : none);
}

void MagicSock::NetworkChanged() {
  std::shared_ptr<udpSession> s;
  {
    ReaderMutexLock lock(mu_);
    s = sess_;
  }
  // The session is notified outside mu_, like the other wake-ups; the maintainer then asks STUN
  // again and pings every peer.
  if (s) s->NotifyNetworkChanged();
}

}  // namespace tavrin::magicsock
