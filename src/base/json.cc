/*
 * Holds JSON as a tree of variant Values and serializes it. Set and Push turn a value into an
 * object or array on first use. Write recurses through the tree, carrying the depth for
 * indentation, and QuoteString and NumberText give the leaf texts.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace tavrin::json {

Value Value::Object() {
  Value v;
  v.v_ = Obj{};
  return v;
}

Value Value::Map() {
  Value v;
  // sorted marks a map, whose keys Write orders when encoding; Object leaves it false.
  v.v_ = Obj{{}, true};
  return v;
}

Value& Value::Set(std::string key, Value value) {
  // Setting a member on a non-object replaces the whole value with an empty record.
  if (!std::holds_alternative<Obj>(v_)) v_ = Obj{};
  auto& members = std::get<Obj>(v_).members;
  // A replaced key keeps its first position, so a record lists members in the order they were
  // first set.
  auto it = std::ranges::find(members, key, &std::pair<std::string, Value>::first);
  if (it != members.end()) {
    it->second = std::move(value);
  } else {
    members.emplace_back(std::move(key), std::move(value));
  }
  return *this;
}

Value& Value::Push(Value value) {
  if (!std::holds_alternative<Array>(v_)) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(value));
  return *this;
}

std::string QuoteString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    DecodedRune r = DecodeRune(s);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

namespace {

// Shortest text that reads back as the same double; exponent form only for very large
// or very small magnitudes. Non-finite numbers have no JSON form and become null.
std::string NumberText(double d) {
  if (!std::isfinite(d)) return "null";
  double a = std::fabs(d);
  // Zero and magnitudes in [1e-6, 1e21) use plain decimals. With no precision given, to_chars
  // writes the shortest digits that read back exactly, so 0.1 stays 0.1 and 1e21 gives 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // 1e-07 -> 1e-7
  size_t n = s.size();
  // Only a negative two-digit exponent with a leading zero is shortened; e+21 keeps its sign and
  // digits.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

void NewLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

void Write(std::string& out, const Value& v, int depth, bool indent) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += NumberText(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += QuoteString(x);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          out += '[';
          // In indented style each element starts a line one level deeper. The closing bracket
          // returns to this depth only after some element, so an empty array is [] in both styles.
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            if (indent) NewLine(out, depth + 1);
            Write(out, x[i], depth + 1, indent);
          }
          if (indent && !x.empty()) NewLine(out, depth);
          out += ']';
        } else {
          // Sorting pointers leaves the stored member order untouched; keys compare as
          // std::string, in byte order.
          std::vector<const std::pair<std::string, Value>*> members;
          for (const auto& m : x.members) members.push_back(&m);
          if (x.sorted) std::ranges::sort(members, {}, [](const auto* m) -> const std::string& { return m->first; });
          out += '{';
          for (size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            if (indent) NewLine(out, depth + 1);
            out += QuoteString(members[i]->first);
            out += indent ? ": " : ":";
            Write(out, members[i]->second, depth + 1, indent);
          }
          if (indent && !members.empty()) NewLine(out, depth);
          out += '}';
        }
      },
      v.v_);
}

std::string Encode(const Value& value, Style style) {
  std::string out;
  Write(out, value, 0, style == Style::Indented);
  return out;
}

std::string EncodeLine(const Value& value, Style style) { return Encode(value, style) + "\n"; }

}  // namespace tavrin::json
