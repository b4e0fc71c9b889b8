// The UAPI configuration protocol: "set" text applied line by line, the "get" dump, and
// whole requests with their "errno=" replies.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "wg/device_impl.h"

namespace tavrin::wg {
namespace {

// Only the address of this tag matters: IpcError marks errors with it and IpcErrorCode finds them
// by it, so an errno code survives being wrapped in other errors.
const char kIpcTag = 0;

Error IpcError(int code, std::string message) {
  return Error::Tagged(std::move(message), Error(), &kIpcTag, code);
}

// Needs exactly 2 * kKeySize hex digits and reads each byte from one pair; a pair that is not
// fully consumed, such as "0g", fails, and out may then be partly written.
bool ParseHexKey(std::string_view s, Key& out) {
  if (s.size() != 2 * kKeySize) return false;
  for (size_t i = 0; i < kKeySize; i++) {
    auto r = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
    if (r.ec != std::errc() || r.ptr != s.data() + 2 * i + 2) return false;
  }
  return true;
}

// Decimal only, and the whole string must be consumed; a value out of range for T, such as "70000"
// for uint16_t, fails the same way as text.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Gives 0 for success, the code of the nearest IpcError-tagged error in err's chain, or EPROTO for
// any other error.
int IpcErrorCode(const Error& err) {
  if (!err) return 0;
  Error tagged = FindTagged(err, &kIpcTag);
  return tagged ? tagged.code() : EPROTO;
}

// Applies one "set" text. Peer lines apply to the peer named by the last "public_key".
class IpcSetter {
 public:
  explicit IpcSetter(DeviceImpl& d) : d_(d) {}

  // IpcSet holds d_.configMu_, which the analysis cannot tell is the lock DeviceLine needs.
  Status Line(std::string_view key, std::string_view value) NO_THREAD_SAFETY_ANALYSIS {
    // A public_key line always ends the current peer and starts another, even in the middle of a
    // peer's lines.
    if (key == "public_key") return StartPeer(value);
    // Only lines before the first public_key are device lines.
    if (!inPeer_) return DeviceLine(key, value);
    return PeerLine(key, value);
  }

  // Ends the last peer so its keepalive is queued. Under replace_peers, a peer survives only if
  // its key is in named_: existing peers are recorded there only when replace_peers came before
  // their public_key line, and new peers are always recorded.
  Status Finish() {
    auto st = EndPeer();
    if (replacing_) {
      // Peers named again keep their sessions; only the others go.
      MutexLock lock(d_.peersMu_);
      std::vector<Key> gone;
      for (auto& [key, peer] : d_.peers_)
        if (!named_.contains(key)) gone.push_back(key);
      for (auto& key : gone) d_.RemovePeer(key);
    }
    // Sent once the whole text is in: a handshake started mid-text would make the rest of a
    // long map wait for the handshake work on the peers lock.
    if (!keepalives_.empty() && d_.running_) {
      ReaderMutexLock lock(d_.peersMu_);
      for (const auto& peer : keepalives_)
        if (d_.FindPeer(peer->publicKey) == peer) d_.SendKeepalive(*peer);
    }
    return st;
  }

 private:
  Status DeviceLine(std::string_view key, std::string_view value) REQUIRES(d_.configMu_) {
    if (key == "private_key") {
      Key k;
      if (!ParseHexKey(value, k)) return Fail(IpcError(EINVAL, "failed to set private_key: invalid key"));
      MutexLock lock(d_.peersMu_);
      d_.SetPrivateKey(k);
      // Wipes the local copy once SetPrivateKey has it.
      SecureZero(k);
      return {};
    }
    if (key == "listen_port") {
      uint16_t port;
      if (!ParseNumber(value, port)) return Fail(IpcError(EINVAL, Format("failed to parse listen_port: %q", value)));
      // The same port on a running device needs no rebind; a device that is down only stores the
      // port.
      if (port == d_.listenPort_ && d_.up_) return {};
      d_.listenPort_ = port;
      if (d_.up_) {
        // Rebinds by taking the device down and up again; if that fails, the device is left marked
        // down and any cause is reported as EADDRINUSE.
        d_.DownLocked();
        if (auto st = d_.UpLocked(); !st) {
          d_.up_ = false;
          return Fail(IpcError(EADDRINUSE, Format("failed to set listen_port: %v", st.error())));
        }
      }
      return {};
    }
    if (key == "fwmark") {
      uint32_t mark;
      if (!ParseNumber(value, mark)) return Fail(IpcError(EINVAL, Format("failed to parse fwmark: %q", value)));
      d_.fwmark_ = mark;
      // A stopped device only records the mark in fwmark_.
      if (d_.running_) {
        if (auto st = d_.bind_->SetMark(mark); !st)
          return Fail(IpcError(EIO, Format("failed to set fwmark: %v", st.error())));
      }
      return {};
    }
    if (key == "replace_peers") {
      // Only the literal "true" is accepted; "false" is rejected too.
      if (value != "true") return Fail(IpcError(EINVAL, Format("failed to set replace_peers, invalid value: %q", value)));
      replacing_ = true;
      return {};
    }
    return Fail(IpcError(EINVAL, Format("invalid UAPI device key: %q", key)));
  }

  Status StartPeer(std::string_view value) {
    if (auto st = EndPeer(); !st) return st;
    Key k;
    if (!ParseHexKey(value, k)) return Fail(IpcError(EINVAL, "failed to get peer by public key: invalid key"));
    // From here on, every non-public_key line of this text is a peer line.
    inPeer_ = true;
    MutexLock lock(d_.peersMu_);
    // Our own key names no peer: the lines that follow are skipped.
    ignore_ = d_.hasIdentity_ && k == d_.identity_.publicKey;
    if (ignore_) return {};
    peer_ = d_.FindPeer(k);
    created_ = false;
    keptKeepalive_ = false;
    // insert(...).second makes only the first naming of a key in this text reset the peer, so
    // naming it again does not wipe what was set in between.
    if (peer_ && replacing_ && named_.insert(k).second) {
      // A replaced peer starts from an empty configuration, as a new one would, but one that
      // keeps its keepalive is not a peer whose keepalive starts: it sends nothing for it.
      MutexLock plock(peer_->mu);
      SecureZero(peer_->handshake.presharedKey);
      keptKeepalive_ = peer_->timers.persistentKeepalive().count() > 0;
      peer_->timers.SetPersistentKeepalive(std::chrono::seconds(0));
      d_.allowed_.RemoveValue(peer_.get());
    }
    // created_ lets a following update_only undo the creation.
    if (!peer_) {
      named_.insert(k);
      peer_ = std::make_shared<Peer>(k, d_.timerConfig_, &d_.timerWake_);
      d_.peers_[k] = peer_;
      created_ = true;
    }
    return {};
  }

  Status EndPeer() {
    // Queued only if this peer's lines turned its keepalive on from zero.
    if (peer_ && startKeepalive_) keepalives_.push_back(peer_);
    peer_.reset();
    ignore_ = false;
    startKeepalive_ = false;
    return {};
  }

  Status PeerLine(std::string_view key, std::string_view value) {
    // Lines of a skipped or removed peer are still checked for known keys.
    static constexpr std::string_view kPeerKeys[] = {
        "remove", "update_only", "preshared_key", "endpoint", "persistent_keepalive_interval",
        "replace_allowed_ips", "allowed_ip", "protocol_version"};
    // Unknown keys fail even for a skipped or removed peer.
    if (std::find(std::begin(kPeerKeys), std::end(kPeerKeys), key) == std::end(kPeerKeys))
      return Fail(IpcError(EINVAL, Format("invalid UAPI peer key: %q", key)));
    // !peer_ means a remove or update_only line already dropped the peer, so its remaining lines
    // are ignored.
    if (ignore_ || !peer_) return {};
    Peer& p = *peer_;
    if (key == "remove") {
      if (value != "true") return Fail(IpcError(EINVAL, Format("failed to set remove, invalid value: %q", value)));
      MutexLock lock(d_.peersMu_);
      d_.RemovePeer(p.publicKey);
      peer_.reset();
      return {};
    }
    if (key == "update_only") {
      if (value != "true") return Fail(IpcError(EINVAL, Format("failed to set update_only, invalid value: %q", value)));
      // A peer that existed is left as it is; one created by this public_key line is removed
      // again, together with whatever earlier lines set on it.
      if (created_) {
        MutexLock lock(d_.peersMu_);
        d_.RemovePeer(p.publicKey);
        peer_.reset();
      }
      return {};
    }
    if (key == "preshared_key") {
      Key k;
      if (!ParseHexKey(value, k)) return Fail(IpcError(EINVAL, "failed to set preshared_key: invalid key"));
      MutexLock lock(p.mu);
      p.handshake.presharedKey = k;
      SecureZero(k);
      return {};
    }
    if (key == "endpoint") {
      auto ep = d_.bind_->ParseEndpoint(value);
      if (!ep) return Fail(IpcError(EINVAL, Format("failed to set endpoint %s: %v", value, ep.error())));
      MutexLock lock(p.mu);
      p.endpoint = *ep;
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      uint16_t secs;
      if (!ParseNumber(value, secs))
        return Fail(IpcError(EINVAL, Format("failed to set persistent_keepalive_interval: %q", value)));
      MutexLock lock(p.mu);
      // Example: going from 0 to 25 sets startKeepalive_; going from 25 to 30, or setting 25 again
      // on a replaced peer that had 25, does not.
      bool was = keptKeepalive_ || p.timers.persistentKeepalive().count() > 0;
      p.timers.SetPersistentKeepalive(std::chrono::seconds(secs));
      startKeepalive_ = !was && secs > 0;
      return {};
    }
    if (key == "replace_allowed_ips") {
      if (value != "true")
        return Fail(IpcError(EINVAL, Format("failed to replace allowedips, invalid value: %q", value)));
      MutexLock lock(d_.peersMu_);
      // Clears this peer's prefixes so the allowed_ip lines that follow form its whole set.
      d_.allowed_.RemoveValue(&p);
      return {};
    }
    if (key == "allowed_ip") {
      auto prefix = netip::Prefix::Parse(value);
      if (!prefix || !prefix->IsValid())
        return Fail(IpcError(EINVAL, Format("failed to set allowed ip: %q", value)));
      MutexLock lock(d_.peersMu_);
      d_.allowed_.Insert(*prefix, &p);
      return {};
    }
    // protocol_version
    if (value != "1") return Fail(IpcError(EINVAL, Format("invalid protocol version: %q", value)));
    return {};
  }

  DeviceImpl& d_;
  // Set by the first public_key and never cleared.
  bool inPeer_ = false;
  // True while the current public_key is the device's own.
  bool ignore_ = false;
  bool created_ = false;
  bool startKeepalive_ = false;
  // The peer being replaced had a keepalive before this text.
  bool keptKeepalive_ = false;
  // replace_peers: the peers this text names survive, every other one is removed at the end.
  bool replacing_ = false;
  std::set<Key> named_;
  // Null when no peer is open or when it was removed by a line.
  std::shared_ptr<Peer> peer_;
  // Peers whose keepalive starts with this text.
  std::vector<std::shared_ptr<Peer>> keepalives_;
};

// configMu_ is held for the whole text, and configVersion_ is bumped before any change. Lines that
// applied before a failing line stay applied; parsing stops at that failure, yet Finish still
// runs.
Status DeviceImpl::IpcSet(std::string_view text) {
  MutexLock lock(configMu_);
  if (closing_) return Fail(IpcError(EIO, "device closed"));
  configVersion_.fetch_add(1);
  IpcSetter setter(*this);
  Status result;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line ends the request, and any text after it is ignored.
    if (line.empty()) break;
    // Splits at the first '=', so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      result = Fail(IpcError(EPROTO, Format("failed to parse line %q", line)));
      break;
    }
    result = setter.Line(line.substr(0, eq), line.substr(eq + 1));
    if (!result) break;
  }
  (void)setter.Finish();
  if (!result) LogError(Format("%v", result.error()));
  return result;
}

// Two phases: the device and peer values are read under peersMu_, then endpoints are named by the
// binding after that lock is released.
Result<std::string> DeviceImpl::IpcGet() {
  MutexLock lock(configMu_);
  auto line = [](std::string& out, std::string_view key, const std::string& value) {
    out.append(key).append("=").append(value).append("\n");
  };
  // The binding names endpoints after the peer lock is gone: it takes locks of its own.
  struct peerDump {
    // head holds the lines that come before the endpoint in the output and tail those after it,
    // which keeps each peer's lines in their dump order.
    std::string head, tail;
    EndpointPtr ep;
  };
  std::string out;
  std::vector<peerDump> dumps;
  {
    ReaderMutexLock plock(peersMu_);
    if (hasIdentity_) line(out, "private_key", HexEncode(identity_.privateKey));
    if (listenPort_ != 0) line(out, "listen_port", std::to_string(listenPort_));
    if (fwmark_ != 0) line(out, "fwmark", std::to_string(fwmark_));
    dumps.reserve(peers_.size());
    for (auto& [key, peer] : peers_) {
      peerDump& d = dumps.emplace_back();
      line(d.head, "public_key", HexEncode(key));
      // The key is copied under the peer's lock, encoded, and the copy is then wiped.
      Key psk;
      int64_t keepalive;
      {
        MutexLock l(peer->mu);
        psk = peer->handshake.presharedKey;
        d.ep = peer->endpoint;
        keepalive = std::chrono::duration_cast<std::chrono::seconds>(peer->timers.persistentKeepalive()).count();
      }
      line(d.head, "preshared_key", HexEncode(psk));
      SecureZero(psk);
      line(d.head, "protocol_version", "1");
      // Example: 5000000007 gives sec 5 and nsec 7; a zero timestamp gives 0 and 0.
      int64_t ns = peer->lastHandshakeUnixNanos;
      line(d.tail, "last_handshake_time_sec", std::to_string(ns / 1000000000));
      line(d.tail, "last_handshake_time_nsec", std::to_string(ns % 1000000000));
      line(d.tail, "tx_bytes", std::to_string(peer->txBytes.load()));
      line(d.tail, "rx_bytes", std::to_string(peer->rxBytes.load()));
      line(d.tail, "persistent_keepalive_interval", std::to_string(keepalive));
      for (const auto& prefix : allowed_.PrefixesOf(peer.get())) line(d.tail, "allowed_ip", prefix.String());
    }
  }
  for (peerDump& d : dumps) {
    out += d.head;
    // The endpoint line is left out when the peer has no endpoint or the binding names it as empty
    // text.
    if (d.ep) {
      if (std::string ep = bind_->DumpEndpoint(*d.ep); !ep.empty()) line(out, "endpoint", ep);
    }
    out += d.tail;
  }
  return out;
}

// The operation is the first line, and for set=1 the body is everything after it. Every reply ends
// in an errno line and a blank line, and an unknown operation gets EINVAL.
std::string DeviceImpl::IpcHandle(std::string_view request) {
  size_t nl = request.find('\n');
  std::string_view op = request.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (op == "get=1") {
    auto dump = IpcGet();
    // A failed get sends only the errno line, never a partial dump.
    if (!dump) return Format("errno=%d\n\n", IpcErrorCode(dump.error()));
    return *dump + "errno=0\n\n";
  }
  if (op == "set=1") {
    auto st = IpcSet(body);
    return Format("errno=%d\n\n", st ? 0 : IpcErrorCode(st.error()));
  }
  return Format("errno=%d\n\n", EINVAL);
}

}  // namespace tavrin::wg
