/*
 * Keeps one WireGuard device's configuration in step with the network maps it is given, using UAPI
 * text only. ApplyNetmap and ApplyPeerChanges merge the new peers into applied_ under configMu_
 * and write through writeLocked. writeLocked records in synced_ the configuration version that
 * holds applied_ exactly. While synced_ matches the device's version only a diff is written;
 * otherwise the whole peer set replaces whatever the device holds. The factory functions put the
 * filter over the TUN device, create the device, optionally serve UAPI and bring the device up,
 * closing what they made when a step fails.
 */
#include "engine/engine.h"

#include "base/format.h"

namespace tavrin::engine {

Engine::Engine(std::unique_ptr<wg::Device> dev, std::unique_ptr<wg::UapiServer> uapi, std::string iface,
               std::shared_ptr<filter::Device> filter)
    : dev_(std::move(dev)), uapi_(std::move(uapi)), iface_(std::move(iface)), filter_(std::move(filter)) {}

Engine::~Engine() { (void)Close(); }

// A write that raised the version by exactly one was the only write. Example: synced_ is 5, the
// version goes from 5 to 6, so synced_ becomes 6. If another UAPI writer got in and the version
// reads 7, synced_ is cleared and the next map is written in full.
tavrin::Status Engine::writeLocked(std::string_view text, bool changesPeers) {
  const uint64_t before = dev_->ConfigVersion();
  auto st = dev_->IpcSet(text);
  // Any other text written meanwhile may have changed the peers behind our back.
  const bool alone = dev_->ConfigVersion() == before + 1;
  // A write that leaves the peers alone keeps the sync only if it held just before; the optional
  // compares equal only when it has a value.
  if (st && alone && (changesPeers || synced_ == before)) {
    synced_ = before + 1;
  } else {
    synced_.reset();
  }
  return st;
}

tavrin::Status Engine::SetPrivateKey(std::string_view keyHex) {
  MutexLock lock(configMu_);
  return writeLocked(Format("private_key=%s\n", keyHex), false);
}

tavrin::Status Engine::SetListenPort(int port) {
  MutexLock lock(configMu_);
  return writeLocked(Format("listen_port=%d\n", port), false);
}

tavrin::Status Engine::ApplyNetmap(const std::vector<PeerConfig>& peers) {
  // Keys are converted before locking, so a bad key returns before anything is written.
  auto next = peerSet(peers);
  if (!next) return Fail(next.error());
  MutexLock lock(configMu_);
  std::string text;
  // A diff is trusted only while no other write has happened since ours.
  if (synced_ && *synced_ == dev_->ConfigVersion()) {
    text = netmapChangeText(applied_, *next);
    if (text.empty()) return {};
  } else {
    // The text is built from the original vector, so duplicate keys resolve as the device would
    // resolve them.
    auto full = netmapText(peers);
    if (!full) return Fail(full.error());
    text = std::move(*full);
  }
  // applied_ is set before the write. A failed write clears synced_ in writeLocked, so the next
  // call writes the full set instead of a diff against this map.
  applied_ = std::move(*next);
  return writeLocked(text, true);
}

tavrin::Status Engine::ApplyPeerChanges(const std::vector<PeerConfig>& changed,
                                        const std::vector<std::string>& removed) {
  // Every key converted before anything is touched: a bad one writes nothing.
  auto upserts = peerSet(changed);
  if (!upserts) return Fail(upserts.error());
  std::vector<std::string> gone;
  gone.reserve(removed.size());
  for (const std::string& key : removed) {
    auto hex = KeyToHex(key);
    if (!hex) return Fail(Errorf("peer %q: %w", key, hex.error()));
    gone.push_back(std::move(*hex));
  }
  MutexLock lock(configMu_);
  std::string text;
  for (const std::string& key : gone) {
    // Keys not in applied_ add no removal line.
    if (applied_.erase(key)) text += "public_key=" + key + "\nremove=true\n";
  }
  for (auto& [key, peer] : *upserts) {
    // A fresh slot passes null, so the peer's full block is written.
    auto [slot, fresh] = applied_.try_emplace(key);
    text += peerChangeText(fresh ? nullptr : &slot->second, peer);
    slot->second = std::move(peer);
  }
  if (!synced_ || *synced_ != dev_->ConfigVersion()) {
    // Out of sync, the collected diff is dropped and all of applied_, already holding these
    // changes, replaces the device's peers.
    text = peerSetText(applied_);
  } else if (text.empty()) {
    return {};
  }
  return writeLocked(text, true);
}

Result<std::vector<PeerStatus>> Engine::Status() {
  // Reads without configMu_; the dump reflects whatever writes have completed.
  auto dump = dev_->IpcGet();
  if (!dump) return Fail(Errorf("UAPI get failed: %w", dump.error()));
  return parseStatus(*dump);
}

tavrin::Status Engine::Close() {
  if (closed_) return {};
  closed_ = true;
  tavrin::Status st;
  if (uapi_) st = uapi_->Close();
  dev_->Close();
  return st;
}

void Engine::OnFailure(std::function<void(const tavrin::Error&)> fn) { dev_->SetFailureHandler(std::move(fn)); }

void Engine::SetFilterPolicy(std::span<const filter::FilterRule> rules, bool enforced) {
  filter_->SetPolicy(rules, enforced);
}

filter::Counters Engine::FilterStats() const { return filter_->Stats(); }

Result<std::unique_ptr<Engine>> NewEngine(const std::string& name, int mtu, std::shared_ptr<wg::Bind> bind) {
  auto tun = wg::CreateTun(name, mtu);
  if (!tun) return Fail(Errorf("failed to create TUN device: %v", tun.error()));
  return NewEngineWithTUN(std::move(*tun), std::move(bind));
}

Result<std::unique_ptr<Engine>> NewEngineWithTUNOptions(std::shared_ptr<wg::Tun> tun,
                                                        std::shared_ptr<wg::Bind> bind, bool enableUAPI) {
  // The name is read first; on failure the TUN is closed here because no device owns it yet.
  auto name = tun->Name();
  if (!name) {
    (void)tun->Close();
    return Fail(Errorf("failed to read TUN name: %v", name.error()));
  }
  if (!bind) bind = wg::NewUdpBind();
  auto filter = filter::New(std::move(tun));
  // The device writes to the filter, not the TUN, so every inbound packet meets the policy.
  auto dev = wg::Device::Create(filter, std::move(bind), wg::NewLogger(wg::LogLevel::Error, Format("(%s) ", *name)));
  std::unique_ptr<wg::UapiServer> uapi;
  if (enableUAPI) {
    auto listener = wg::UapiServer::Listen(*name, dev.get());
    if (!listener) {
      dev->Close();
      return Fail(Errorf("UAPI listen error: %v", listener.error()));
    }
    uapi = std::move(*listener);
  }
  if (auto up = dev->Up(); !up) {
    // UAPI is closed before the device, matching Close.
    if (uapi) (void)uapi->Close();
    dev->Close();
    return Fail(Errorf("failed to bring device up: %v", up.error()));
  }
  return std::make_unique<Engine>(std::move(dev), std::move(uapi), std::move(*name), std::move(filter));
}

Result<std::unique_ptr<Engine>> NewEngineWithTUN(std::shared_ptr<wg::Tun> tun, std::shared_ptr<wg::Bind> bind) {
  return NewEngineWithTUNOptions(std::move(tun), std::move(bind), true);
}

}  // namespace tavrin::engine
