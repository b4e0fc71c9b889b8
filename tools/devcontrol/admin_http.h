// The loopback HTTP interface through which scripts and tests administer the mesh
// (approve, expire, revoke, routes, relay access, policy). It listens on loopback only and
// wants "Authorization: Bearer <token>" with the token from the data directory, so only
// those who may read that directory administer the mesh.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "store.h"

namespace tavrin::devcontrol {

// Answers one request: method, target (path and query) and body give a status code and a
// JSON body.
struct AdminReply {
  int status = 200;
  std::string body;
};
AdminReply HandleAdmin(Store& store, const std::string& method, const std::string& target, const std::string& body);

class AdminServer {
 public:
  // listen is host:port with a loopback host; port 0 picks a free one.
  static Result<std::unique_ptr<AdminServer>> Start(Store& store, const std::string& listen, std::string token);
  virtual ~AdminServer() = default;
  // The bound address, "127.0.0.1:port".
  virtual std::string address() const = 0;
};

}  // namespace tavrin::devcontrol
