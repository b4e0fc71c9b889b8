// The node's identity between runs: state.json in the state directory.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::client {

struct ClientState {
  std::string MachineKey;  // X25519 private key, standard base64
  std::string NodeKey;     // its public key, standard base64
  std::string NodeID;
  std::string MeshIP;
  std::string ServerAddr;
  std::string Hostname;
  std::string LastConnected;  // RFC 3339
  std::map<std::string, std::string> ServerPins;                  // server -> matched pin
  std::map<std::string, std::vector<std::string>> ServerPinSets;  // server -> accepted pins

  // Writes the whole file (atomically, mode 0600).
  Status Save() const;
  // Creates and saves a new key pair unless both keys are present.
  Status EnsureKeys();

  void RememberPin(const std::string& server, const std::string& pin);
  void RememberPins(const std::string& server, const std::string& pin, const std::vector<std::string>& pins);
  std::string PinFor(const std::string& server) const;
  std::vector<std::string> PinsFor(const std::string& server) const;

  bool operator==(const ClientState&) const = default;
};

// TAVRIN_STATE_DIR, else ~/.tavrin; created with parents, 0700.
Result<std::string> StateDir();
// TAVRIN_SOCKET_PATH, else the platform's control endpoint.
Result<std::string> SocketPath();
// The stored state; an empty one when there is no file yet.
Result<ClientState> LoadState();

// The file's exact form: one member per line, two-space indentation, no final line break.
std::string EncodeState(const ClientState& state);
// Missing members stay empty, unknown ones are ignored.
Result<ClientState> DecodeState(std::string_view text);

}  // namespace tavrin::client
