/*
 * Parses v-prefixed semantic versions into major, minor and patch digit strings plus pre-release
 * identifiers, and compares them by precedence. Build metadata is checked for validity and then
 * discarded. Numbers stay as text, so numbers of any length compare without overflow.
 * normalizedSemver only adds the "v" and validates, while CompareSemver parses both sides again on
 * every call.
 */
#include "client/semver.h"

#include <optional>
#include <vector>

#include "base/strings.h"

namespace tavrin::client {
namespace {

struct Version {
  std::string major, minor, patch;
  std::vector<std::string> prerelease;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A number at the front of s, without a leading zero unless it is 0 itself.
std::optional<std::string> TakeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  // "0" passes, while "01" fails as a whole, leaving s untouched.
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

// Dot-separated identifiers; numeric pre-release identifiers must not have leading zeros.
std::optional<std::vector<std::string>> Identifiers(std::string_view s, bool prerelease) {
  std::vector<std::string> out;
  while (true) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // An empty identifier, from "rc..1" or a trailing dot, makes the whole list invalid.
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!IsIdentChar(c)) return std::nullopt;
    }
    // Only all-digit pre-release identifiers are held to this rule: "0a" passes, and build
    // metadata may contain "001".
    if (prerelease && IsNumber(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Version> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Version out;
  auto major = TakeNumber(v);
  if (!major) return std::nullopt;
  out.major = *major;
  out.minor = out.patch = "0";
  // Missing minor and patch stay "0", so "v1" and "v1.0.0" compare equal. A pre-release needs all
  // three numbers, since "v1-rc" fails at the dot check.
  if (v.empty()) return out;  // vMAJOR
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = TakeNumber(v);
  if (!minor) return std::nullopt;
  out.minor = *minor;
  if (v.empty()) return out;  // vMAJOR.MINOR
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = TakeNumber(v);
  if (!patch) return std::nullopt;
  out.patch = *patch;
  std::string_view build;
  // Build metadata is split off first because "+" follows any pre-release: in "v1.2.3-rc.1+b5",
  // build is "b5" and v becomes "-rc.1".
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!Identifiers(build, false)) return std::nullopt;
  }
  if (!v.empty()) {
    if (v[0] != '-') return std::nullopt;
    auto pre = Identifiers(v.substr(1), true);
    if (!pre) return std::nullopt;
    out.prerelease = std::move(*pre);
  }
  return out;
}

int CompareNumbers(const std::string& a, const std::string& b) {
  // With no leading zeros, the longer digit string is the larger number: "10" ranks above "9".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int CompareIdentifiers(const std::string& a, const std::string& b) {
  bool an = IsNumber(a), bn = IsNumber(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  // Alphanumeric identifiers compare by byte order, so "RC" sorts before "rc".
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

std::pair<std::string, bool> normalizedSemver(std::string_view text) {
  std::string v(TrimSpace(text));
  // Empty text becomes "v", which does not parse and is reported invalid.
  if (v.empty() || v[0] != 'v') v = "v" + v;
  bool valid = Parse(v).has_value();
  return {v, valid};
}

int CompareSemver(std::string_view a, std::string_view b) {
  auto va = Parse(a), vb = Parse(b);
  // An invalid version sorts below a valid one, and two invalid ones compare equal.
  if (!va || !vb) return va ? 1 : vb ? -1 : 0;
  for (auto [x, y] : {std::pair{&va->major, &vb->major}, {&va->minor, &vb->minor}, {&va->patch, &vb->patch}}) {
    if (int c = CompareNumbers(*x, *y)) return c;
  }
  const auto &pa = va->prerelease, &pb = vb->prerelease;
  // A release ranks above any of its pre-releases: "v1.0.0" is above "v1.0.0-rc.1".
  if (pa.empty() || pb.empty()) return pa.empty() == pb.empty() ? 0 : pa.empty() ? 1 : -1;
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (int c = CompareIdentifiers(pa[i], pb[i])) return c;
  }
  // When one identifier list is a prefix of the other, the longer one ranks higher: "rc.1" is
  // below "rc.1.1".
  return pa.size() == pb.size() ? 0 : pa.size() < pb.size() ? -1 : 1;
}

}  // namespace tavrin::client
