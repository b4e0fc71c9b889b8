/*
 * Turns the user's trust options into one TLSConfig, requiring exactly one of pins, a CA bundle or
 * the system store. AllPins splits, parses and deduplicates the pin texts of Pin and Pins.
 * MatchPin and TLSConfig both reuse it, so an index from MatchPin is a position in the same list.
 */
#include "tlsid/trust.h"

#include <algorithm>

#include "base/format.h"
#include "base/netip.h"

namespace tavrin::tlsid {

int ClientTrust::Configured() const {
  bool pins = !Pin.empty() || !Pins.empty();
  // Pins count as one mode however many are given, so Pin plus three Pins still counts 1.
  return int(pins) + int(!CAFile.empty()) + int(UseSystem);
}

Result<std::vector<tlsid::Pin>> ClientTrust::AllPins() const {
  std::vector<std::string> texts{Pin};
  texts.insert(texts.end(), Pins.begin(), Pins.end());
  std::vector<tlsid::Pin> out;
  for (const auto& text : SplitPins(texts)) {
    auto pin = ParsePin(text);
    if (!pin) return Fail(pin.error());
    // SplitPins compares texts, not digests, so equal digests are dropped again here, keeping the
    // first.
    if (std::find(out.begin(), out.end(), *pin) == out.end()) out.push_back(*pin);
  }
  return out;
}

int ClientTrust::MatchPin(const tlsid::Pin& presented) const {
  auto pins = AllPins();
  if (!pins) return -1;
  for (size_t i = 0; i < pins->size(); ++i) {
    if ((*pins)[i] == presented) return static_cast<int>(i);
  }
  return -1;
}

Result<tlsid::TLSConfig> ClientTrust::TLSConfig(std::string_view address) const {
  int modes = Configured();
  if (modes == 0) {
    return Fail(Errorf(
        "%w: pass --tls-pin=sha256:... (printed by tavrin-server at startup), or --tls-ca=<file> for a private CA, "
        "or --tls-system for a publicly trusted certificate",
        ErrNoTrust));
  }
  if (modes > 1) return Fail(Errorf("%w: --tls-pin, --tls-ca and --tls-system are alternatives; pass one", ErrConflictingTrust));

  if (!Pin.empty() || !Pins.empty()) {
    auto pins = AllPins();
    if (!pins) return Fail(pins.error());
    // This is reached when every pin text was empty or only separators, e.g. Pin = ",".
    if (pins->empty()) return Fail(Errorf("%w: empty", ErrMalformedPin));
    return tlsid::TLSConfig::ForPins(std::move(*pins));
  }

  std::string name = ServerName;
  if (name.empty()) {
    auto split = netip::SplitHostPort(address);
    // Without a ServerName, the host part of host:port is verified; an address that does not split
    // is used whole.
    name = split ? split->first : std::string(address);
  }
  if (name.empty()) {
    return Fail(Format("tlsid: cannot determine the server name to verify from %q; pass --tls-server-name",
                       std::string(address)));
  }
  auto roots = CAFile.empty() ? SystemRoots() : LoadCABundle(CAFile);
  if (!roots) return Fail(roots.error());
  return tlsid::TLSConfig::ForRoots(std::move(*roots), name);
}

}  // namespace tavrin::tlsid
