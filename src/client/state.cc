/*
 * Keeps the client's state in state.json under the state directory. EncodeState writes fixed text
 * members plus two optional server-keyed pin maps as indented JSON. DecodeState reads them back,
 * accepting missing or null members and refusing wrong types. LoadState treats a missing file as
 * empty state, and Save replaces the file atomically. EnsureKeys makes and saves a key pair only
 * when a key is missing. PinsFor prefers a server's pin set over its single pin.
 */
#include "client/state.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "client/files.h"
#include "crypto/keys.h"
#include "platform/host.h"

namespace tavrin::client {
namespace {

// Owner-only permissions for the directory and the file.
constexpr unsigned kStateDirMode = 0700;
constexpr unsigned kStateFileMode = 0600;

Result<std::string> StateFile() {
  auto dir = StateDir();
  if (!dir) return dir;
  return *dir + "/state.json";
}

// null counts as absent, as for a missing member.
Status ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Format("member %q is not a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<std::string> StateDir() {
  // An empty variable counts as unset and falls back to .tavrin under the home directory.
  std::string dir = envDefault("TAVRIN_STATE_DIR", "");
  if (dir.empty()) {
    auto home = platform::HomeDir();
    if (!home) return Fail(Errorf("failed to get home dir: %w", home.error()));
    dir = *home + "/.tavrin";
  }
  // The directory is created, or checked, on every call, so StateFile fails when it cannot be
  // made.
  if (auto ok = MakeDirs(dir, kStateDirMode); !ok) return Fail(Errorf("failed to create state dir: %w", ok.error()));
  return dir;
}

// Unlike StateDir, this creates nothing.
Result<std::string> SocketPath() { return envDefault("TAVRIN_SOCKET_PATH", platform::DefaultSocketPath()); }

std::string EncodeState(const ClientState& s) {
  json::Value v = json::Value::Object();
  v.Set("machine_key", s.MachineKey)
      .Set("node_key", s.NodeKey)
      .Set("node_id", s.NodeID)
      .Set("mesh_ip", s.MeshIP)
      .Set("server_addr", s.ServerAddr)
      .Set("hostname", s.Hostname)
      .Set("last_connected", s.LastConnected);
  // The maps are written only when non-empty, so DecodeState leaves them empty when they are
  // absent.
  if (!s.ServerPins.empty()) {
    json::Value pins = json::Value::Map();
    for (const auto& [server, pin] : s.ServerPins) pins.Set(server, pin);
    v.Set("server_pins", std::move(pins));
  }
  if (!s.ServerPinSets.empty()) {
    json::Value sets = json::Value::Map();
    for (const auto& [server, list] : s.ServerPinSets) sets.Set(server, list);
    v.Set("server_pin_sets", std::move(sets));
  }
  return json::Encode(v, json::Style::Indented);
}

Result<ClientState> DecodeState(std::string_view text) {
  // Parsing with exceptions off marks invalid JSON as discarded instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(std::string("invalid JSON"));
  if (!doc.is_object()) return Fail(std::string("state is not a JSON object"));
  ClientState s;
  // Each pair points into s, so ReadText fills the fields in place; a missing member leaves its
  // field empty.
  const std::pair<const char*, std::string*> texts[] = {
      {"machine_key", &s.MachineKey}, {"node_key", &s.NodeKey},       {"node_id", &s.NodeID},
      {"mesh_ip", &s.MeshIP},         {"server_addr", &s.ServerAddr}, {"hostname", &s.Hostname},
      {"last_connected", &s.LastConnected},
  };
  for (const auto& [key, field] : texts) {
    if (auto ok = ReadText(doc, key, *field); !ok) return Fail(ok.error());
  }
  if (auto it = doc.find("server_pins"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(std::string("member \"server_pins\" is not an object"));
    for (const auto& [server, pin] : it->items()) {
      if (!pin.is_string()) return Fail(Format("server_pins[%q] is not a string", server));
      s.ServerPins[server] = pin.get<std::string>();
    }
  }
  if (auto it = doc.find("server_pin_sets"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(std::string("member \"server_pin_sets\" is not an object"));
    for (const auto& [server, pins] : it->items()) {
      // A null entry is accepted as an empty list: the loop does nothing but still creates the
      // key, so {"a": null} gives ServerPinSets["a"] = {}.
      if (!pins.is_array() && !pins.is_null()) return Fail(Format("server_pin_sets[%q] is not a list", server));
      auto& list = s.ServerPinSets[server];
      for (const auto& pin : pins) {
        if (!pin.is_string()) return Fail(Format("server_pin_sets[%q] holds a non-string", server));
        list.push_back(pin.get<std::string>());
      }
    }
  }
  return s;
}

Result<ClientState> LoadState() {
  auto path = StateFile();
  if (!path) return Fail(path.error());
  auto content = ReadFileIfExists(*path);
  if (!content) return Fail(Errorf("failed to read state: %w", content.error()));
  // A missing file is not an error; it yields a default ClientState.
  if (!*content) return ClientState{};
  auto state = DecodeState(**content);
  if (!state) return Fail(Errorf("failed to decode state: %w", state.error()));
  return state;
}

Status ClientState::Save() const {
  auto path = StateFile();
  if (!path) return Fail(path.error());
  if (auto ok = WriteFileAtomic(*path, EncodeState(*this), kStateFileMode); !ok) {
    return Fail(Errorf("failed to write state: %w", ok.error()));
  }
  return {};
}

Status ClientState::EnsureKeys() {
  // Both keys are replaced together when either is empty. If Save fails, the new keys stay in
  // memory.
  if (!MachineKey.empty() && !NodeKey.empty()) return {};
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(pair.error());
  // The private key becomes MachineKey and the public key becomes NodeKey, both base64-encoded.
  MachineKey = Base64Encode(pair->PrivateKey);
  NodeKey = Base64Encode(pair->PublicKey);
  return Save();
}

void ClientState::RememberPin(const std::string& server, const std::string& pin) {
  // Empty arguments are ignored, so this never erases a stored pin.
  if (server.empty() || pin.empty()) return;
  ServerPins[server] = pin;
}

void ClientState::RememberPins(const std::string& server, const std::string& pin,
                               const std::vector<std::string>& pins) {
  if (server.empty()) return;
  if (!pin.empty()) ServerPins[server] = pin;
  // An empty list leaves the stored set as it was.
  if (!pins.empty()) ServerPinSets[server] = pins;
}

std::string ClientState::PinFor(const std::string& server) const {
  auto it = ServerPins.find(server);
  return it == ServerPins.end() ? std::string() : it->second;
}

std::vector<std::string> ClientState::PinsFor(const std::string& server) const {
  // An empty stored set falls through to the single pin: ServerPinSets["s"] = {} with
  // ServerPins["s"] = "p" gives {"p"}.
  if (auto it = ServerPinSets.find(server); it != ServerPinSets.end() && !it->second.empty()) return it->second;
  if (auto pin = PinFor(server); !pin.empty()) return {pin};
  return {};
}

}  // namespace tavrin::client
