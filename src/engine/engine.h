// The owner of one user-space WireGuard device: the TUN device with the inbound packet filter
// in front of it, the datagram binding, the UAPI socket for other tools, and the device's
// configuration, driven only through UAPI text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "engine/allowed_ips.h"
#include "engine/config_text.h"
#include "engine/status_dump.h"
#include "filter/device.h"
#include "filter/rule.h"
#include "wg/bind.h"
#include "wg/device.h"
#include "wg/tun.h"

namespace tavrin::engine {

class Engine {
 public:
  Engine(std::unique_ptr<wg::Device> dev, std::unique_ptr<wg::UapiServer> uapi, std::string iface,
         std::shared_ptr<filter::Device> filter);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // keyHex: 64 lower-case hex digits (KeyToHex).
  tavrin::Status SetPrivateKey(std::string_view keyHex);
  // The device reopens its binding on the port.
  tavrin::Status SetListenPort(int port);
  // Makes the device's peers those of the map in one configuration write; a bad peer key writes
  // nothing. Only the peers added, removed or changed since the last map are written, unless
  // the device's configuration may differ from that map (a failed write, another writer on the
  // UAPI socket): then the whole peer set is replaced.
  tavrin::Status ApplyNetmap(const std::vector<PeerConfig>& peers);
  // The same for a map given as its difference from the last one: the peers added or changed
  // and the keys of those removed; costs what changed, unless the whole set must be written.
  tavrin::Status ApplyPeerChanges(const std::vector<PeerConfig>& changed, const std::vector<std::string>& removed);
  Result<std::vector<PeerStatus>> Status();
  // Closes the UAPI socket, then the device. Returns the UAPI socket's close error.
  // Closing twice is harmless.
  tavrin::Status Close();
  const std::string& Name() const { return iface_; }

  // fn learns, once, that the device failed for good (wg::Device::SetFailureHandler): the
  // engine then moves no packets and its owner should replace it. fn must not close the engine.
  void OnFailure(std::function<void(const tavrin::Error&)> fn);

  void SetFilterPolicy(std::span<const filter::FilterRule> rules, bool enforced);
  filter::Counters FilterStats() const;

 private:
  // changesPeers: the text sets the peers to `applied_` (else it leaves them alone). The lock
  // keeps configuration writes in the order their diffs were taken.
  tavrin::Status writeLocked(std::string_view text, bool changesPeers) REQUIRES(configMu_);

  std::unique_ptr<wg::Device> dev_;
  std::unique_ptr<wg::UapiServer> uapi_;
  std::string iface_;
  std::shared_ptr<filter::Device> filter_;
  bool closed_ = false;

  Mutex configMu_;
  // The peers of the last map applied, and the device's configuration version that holds them
  // exactly; no version when the device may hold something else.
  PeerSet applied_ GUARDED_BY(configMu_);
  std::optional<uint64_t> synced_ GUARDED_BY(configMu_);
};

// Creates the TUN interface (name, MTU), then NewEngineWithTUN over it.
Result<std::unique_ptr<Engine>> NewEngine(const std::string& name, int mtu, std::shared_ptr<wg::Bind> bind);
// The filter goes between the device and tun; a null bind means the plain UDP binding. With
// enableUAPI the device is served on its UAPI socket. The device is up on return.
Result<std::unique_ptr<Engine>> NewEngineWithTUNOptions(std::shared_ptr<wg::Tun> tun,
                                                        std::shared_ptr<wg::Bind> bind, bool enableUAPI);
Result<std::unique_ptr<Engine>> NewEngineWithTUN(std::shared_ptr<wg::Tun> tun, std::shared_ptr<wg::Bind> bind);

}  // namespace tavrin::engine
