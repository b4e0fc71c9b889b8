// A JSON writer with the output rules the local API and the state file promise:
// objects built from maps list their keys in ascending byte order, records keep their
// declared member order, and texts are escaped so the output is safe inside HTML
// (<, >, & as \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; bad UTF-8 as U+FFFD).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::json {

class Value {
 public:
  using Array = std::vector<Value>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  // An array of texts, the commonest list in replies.
  Value(const std::vector<std::string>& list) : v_(Array(list.begin(), list.end())) {}

  // An object whose members keep the order in which they are set (a record).
  static Value Object();
  // An object whose members are written in ascending byte order of their keys (a map).
  static Value Map();

  // Sets a member of an object (replacing one of the same key) or appends to an array;
  // returns *this for chaining.
  Value& Set(std::string key, Value value);
  Value& Push(Value value);

 private:
  struct Obj {
    std::vector<std::pair<std::string, Value>> members;
    bool sorted = false;
  };
  friend void Write(std::string& out, const Value& v, int depth, bool indent);
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Obj> v_;
};

enum class Style { Compact, Indented };

// Indented is two spaces per level with "key": value, like MarshalIndent(v, "", "  ").
std::string Encode(const Value& value, Style style = Style::Compact);
// The value followed by a line feed, as a reply body or a printed result.
std::string EncodeLine(const Value& value, Style style = Style::Compact);
// A JSON string literal for s, quotes included.
std::string QuoteString(std::string_view s);

}  // namespace tavrin::json
