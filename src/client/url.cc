/*
 * Splits URL text into the parts of URL in a fixed order. First comes the fragment at the first
 * '#', then an optional scheme and the query at the first '?'. After that comes either an opaque
 * part, or an authority of user information and host followed by the remaining path. Validation
 * happens along the way: control characters, incomplete percent escapes, disallowed host
 * characters and non-digit ports fail, with the whole input quoted in the message. Hostname and
 * Port split the stored host again on request, and IsAbsoluteHTTPSURL is the test the update
 * client applies to its configured URL and to every redirect.
 */
#include "client/url.h"

#include <cctype>

#include "base/format.h"
#include "base/strings.h"

namespace tavrin::client {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent escapes must be complete; hosts allow only the characters of a registered name,
// an IP literal or the sub-delimiters.
Status CheckEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The test fails when fewer than two characters follow the '%'. In "a%4", i=1 and the size
      // is 3, so i+2 >= 3 fails. The message shows up to three characters starting at the '%'.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(Format("invalid URL escape %q", s.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    // Outside a host only escapes are checked; inside a host, bytes of 0x80 and above pass without
    // a check.
    if (!host || static_cast<unsigned char>(c) >= 0x80) continue;
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos) continue;
    return Fail(Format("invalid character %q in host name", std::string(1, c)));
  }
  return {};
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status CheckHost(std::string_view host) {
  std::string_view port;
  // A bracketed literal's port is whatever follows the last ']'; for other hosts it is what
  // follows the last ':'.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(std::string("missing ']' in host"));
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  // A bare colon counts as a valid empty port, so "example.com:" passes.
  if (!ValidOptionalPort(port)) return Fail(Format("invalid port %q after host", port));
  return CheckEscapes(host, true);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // With no closing ']', everything after the '[' is returned.
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    start = close + 1;
  }
  // The port is everything after the first ':' that follows the closing bracket, or after the
  // first ':' of an unbracketed host: "[::1]:80" gives "80".
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  // An opaque URL sends its opaque part in place of the path.
  std::string uri = opaque.empty() ? (path.empty() ? "/" : path) : opaque;
  if (!raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Fail(Format("parse %q: %s", text, why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut first, so a '?' or ':' inside it is never read as a query or scheme.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, then letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' means there is no scheme, and the text is left to the
      // path rules.
      if (i == 0) break;
      continue;
    }
    // Any other character before a ':' also ends the scan with no scheme, so "a/b:c" has none.
    if (c == ':') {
      // A leading ':', as in ":foo", has an empty scheme and is refused.
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = LowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Text with a scheme but no leading '/' is opaque: "mailto:x" keeps "x", and "https:" yields an
  // empty opaque part with no host.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // Without a scheme, a ':' before the first '/' is refused: "1a:b" fails here.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash == std::string_view::npos ? authority.size() : slash);
    std::string_view host = authority;
    // The last '@' ends the user information, so an '@' inside it is allowed. has_user is set even
    // for "//@host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return fail("net/url: invalid userinfo");
      u.has_user = true;
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (auto ok = CheckHost(host); !ok) return fail(ok.error().message());
    u.host = std::string(host);
  }
  // The path is only checked for complete escapes and is stored as written.
  if (auto ok = CheckEscapes(rest, false); !ok) return fail(ok.error().message());
  u.path = std::string(rest);
  return u;
}

bool IsAbsoluteHTTPSURL(const URL& u) {
  // The scheme was lower-cased by ParseURL, so this comparison accepts any letter case in the
  // original text.
  return u.scheme == "https" && !u.host.empty() && !u.has_user && u.opaque.empty();
}

}  // namespace tavrin::client
