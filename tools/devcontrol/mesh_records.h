// The records a mesh is made of: nodes, the access policy and pre-auth keys.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/control.pb.h"

namespace tavrin::devcontrol {

namespace v1 = ::tavrin::v1;
using Clock = std::chrono::system_clock;

struct NodeRecord {
  std::string id;  // "n" and 12 hex digits of the node key's SHA-256: stable per key
  std::string node_key;
  std::string hostname;
  std::string ipv4;
  bool approved = false;
  bool key_expired = false;
  std::vector<std::string> advertised_routes;
  std::vector<std::string> approved_routes;
  std::vector<std::string> endpoints;
  std::string session_hash;  // hex SHA-256 of the current session token; empty: none
  v1::RelayAccess relay_access = v1::RELAY_ACCESS_ENABLED;
  Clock::time_point created;
  Clock::time_point last_seen;
};

// A node's id: "n" and 12 hex digits of its node key text's SHA-256, stable per key.
std::string NodeIdOf(std::string_view node_key);

struct Policy {
  bool enforced = false;
  std::vector<v1::FilterRule> rules;
};

// A pre-auth key as kept: only its salted hash, never the key.
struct AuthKeyRecord {
  std::string id;
  std::string hash;  // secret_hash.h's text form
  bool reusable = false;
  bool used = false;
  std::optional<Clock::time_point> expires;
  Clock::time_point created;
};

}  // namespace tavrin::devcontrol
