// How the local API words a socket error: lower-case like every other error text.
#pragma once

#include <cctype>
#include <boost/system/error_code.hpp>
#include <string>

namespace tavrin::localapi {

inline std::string ErrorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tavrin::localapi
