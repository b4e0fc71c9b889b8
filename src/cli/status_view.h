// The decoded "/status" reply and how `status` shows it to a person.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrin::cli {

struct statusResponse {
  bool Connected = false;
  std::string State;
  std::string StateDetail;
  std::string IP;
  std::string Server;
  std::string Hostname;
  std::string Uptime;
  int64_t PeerCount = 0;
  std::string PublicEndpoint;
  std::string Relay;
  bool RelayConnected = false;
  std::string Control;
  bool UpdateAvailable = false;
  std::string UpdateVersion;
  std::string UpdateURL;
  bool RelayRestricted = false;
};

// Unknown keys are ignored and missing ones keep the zero value; a key of the wrong type fails.
Result<statusResponse> decodeStatus(const std::string& body);

// The labelled block `status` prints, already aligned.
std::string formatStatus(const statusResponse& s);

}  // namespace tavrin::cli
