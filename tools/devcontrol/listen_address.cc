#include "listen_address.h"

#include "base/format.h"
#include "base/netip.h"

namespace tavrin::devcontrol {

// Splits a listen string into an IP address and a port. An empty host means the IPv4 wildcard, and
// the host must otherwise be a literal IP, not a name.
Result<std::pair<boost::asio::ip::address, uint16_t>> ParseListenAddress(std::string_view what,
                                                                         const std::string& listen) {
  namespace ip = boost::asio::ip;
  auto hp = netip::SplitHostPort(listen);
  if (!hp) return Fail(Errorf("%s address %q: %v", what, listen, hp.error()));
  boost::system::error_code ec;
  auto addr = hp->first.empty() ? ip::address(ip::address_v4::any()) : ip::make_address(hp->first, ec);
  if (ec) return Fail(Format("%s address %q: not an IP address", what, listen));
  // 65536 marks an invalid port. Only one to five decimal digits replace it, so "", "80a" and
  // "123456" all end up as a bad port, and "99999" parses but fails the range check below.
  unsigned long port = 65536;
  if (!hp->second.empty() && hp->second.find_first_not_of("0123456789") == std::string::npos && hp->second.size() <= 5) {
    port = std::stoul(hp->second);
  }
  if (port > 65535) return Fail(Format("%s address %q: bad port", what, listen));
  return std::pair{addr, static_cast<uint16_t>(port)};
}

}  // namespace tavrin::devcontrol
