// The loopback HTTP interface through which scripts and tests administer the mesh
// (approve, expire, revoke, routes, relay access, policy). It has no authentication of its
// own and therefore listens on loopback addresses only.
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
  static Result<std::unique_ptr<AdminServer>> Start(Store& store, const std::string& listen);
  virtual ~AdminServer() = default;
  // The bound address, "127.0.0.1:port".
  virtual std::string address() const = 0;
};

}  // namespace tavrin::devcontrol
