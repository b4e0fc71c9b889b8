/*
 * Builds Error as a chain of immutable shared nodes: wrapping allocates a node pointing at the
 * cause's node, so equality is node identity and Is and FindTagged walk from the outermost error
 * inward.
 */
#include "base/error.h"

namespace tavrin {

namespace {
// Returned by reference for a null Error, so the reference outlives the call.
const std::string kEmpty;
}

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(message), std::move(cause.node_)}));
}

Error Error::Tagged(std::string message, Error cause, const void* tag, int code) {
  return Error(std::make_shared<Node>(Node{std::move(message), std::move(cause.node_), tag, code}));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }
Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }
const void* Error::tag() const { return node_ ? node_->tag : nullptr; }
int Error::code() const { return node_ ? node_->code : 0; }

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null err.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

Error FindTagged(const Error& err, const void* tag) {
  for (Error e = err; e; e = e.cause()) {
    if (e.tag() == tag) return e;
  }
  return Error();
}

}  // namespace tavrin
