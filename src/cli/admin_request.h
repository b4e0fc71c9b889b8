// The administration flags every `tavrin node` subcommand takes, and the one request they make
// to the control plane's HTTPS administration API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "client/url.h"
#include "tlsid/pin.h"

namespace tavrin::cli {

// Where `tavrin node` looks without --api or TAVRIN_API: a control plane on this machine,
// as tavrin-devcontrol serves it by default.
extern const char kDefaultAdminAPI[];  // "https://localhost:8080"

struct adminFlags {
  tlsid::PinList tlsPin;
  std::string api;
  std::string adminKey;
  std::string tlsCA;
  bool tlsSystem = false;
  std::string mesh;

  // The --tls-pin values, else TAVRIN_TLS_PIN split as pins are.
  std::vector<std::string> pins() const;
  // "?mesh=<value>" with the value escaped as a query component; empty without a mesh.
  std::string meshQuery() const;
};

// Defines the administration flags on fs, their defaults read from the environment now.
void registerAdminFlags(FlagSet& fs, adminFlags& f);

struct adminReply {
  int status = 0;
  std::string body;
};

// One request to the API at path (with its query); body, when given, is sent as JSON. The key
// is checked before anything touches the network.
Result<adminReply> adminRequest(const adminFlags& f, const std::string& method, const std::string& path,
                                const std::optional<std::string>& body = std::nullopt);

// The address whose identity is verified for an API URL: its host with its port, ":443" when
// it names none.
std::string adminTrustAddress(const client::URL& u);

// s escaped as one URL path segment ("/" as %2F, " " as %20) or as a query component
// (" " as "+").
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);

}  // namespace tavrin::cli
