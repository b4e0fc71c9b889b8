// Absolute and relative URLs split into their parts, with the validity rules of the common
// URL parsers: control characters, bad percent escapes, bad host characters and non-numeric
// ports are errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::client {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" -> "x"; set only when the text after the scheme has no '/'
  bool has_user = false;  // an '@' in the authority, even with empty user information
  std::string userinfo;
  std::string host;  // with the port, as written: "example.com:8443", "[::1]:80"
  std::string path;  // as written (escapes kept)
  std::string raw_query;
  std::string fragment;

  // host without its port and brackets.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
};

Result<URL> ParseURL(std::string_view text);

// True for an absolute https URL (any letter case in the scheme) with a host, without user
// information and without an opaque part.
bool IsAbsoluteHTTPSURL(const URL& u);

}  // namespace tavrin::client
