// A STUN server for the mesh on the development control plane: it answers Binding requests
// with the sender's address as XOR-MAPPED-ADDRESS (RFC 5389), so nodes learn the endpoint
// their NAT gives them. Nothing else is answered.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "metrics.h"

namespace tavrin::devcontrol {

class STUNResponder {
 public:
  // listen is host:port; an empty host means every local address, port 0 a free one.
  // Answers are counted in metrics.
  static Result<std::unique_ptr<STUNResponder>> Start(const std::string& listen, Metrics& metrics);
  virtual ~STUNResponder() = default;
  // The bound address, host:port.
  virtual std::string address() const = 0;
};

}  // namespace tavrin::devcontrol
