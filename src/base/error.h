// Error values: a message with an optional wrapped cause. Fixed errors are singletons
// compared by identity, and a cause wrapped with %w stays findable through any depth.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class Error {
 public:
  // A null Error means "no error".
  Error() = default;
  explicit Error(std::string message);

  // A fixed error value; copies of it compare identical with Is.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }
  // message's text, with cause kept testable (the %w verb).
  static Error Wrap(std::string message, Error cause);
  // A typed marker: Is(err, kind) matches any error built with the same kind value.
  static Error Tagged(std::string message, Error cause, const void* tag, int code = 0);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  // The wrapped cause, or a null Error.
  Error cause() const;
  const void* tag() const;
  int code() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    const void* tag = nullptr;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err is target or wraps it through any number of %w levels.
bool Is(const Error& err, const Error& target);
// The first error in err's chain carrying tag, or a null Error.
Error FindTagged(const Error& err, const void* tag);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The error of a Status, or a null Error on success.
inline Error ErrOf(const Status& s) { return s ? Error() : s.error(); }
template <typename T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace tavrin
