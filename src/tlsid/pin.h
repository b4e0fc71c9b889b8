// Pins: the SHA-256 of a server key's SubjectPublicKeyInfo, so a certificate renewed with
// the same key keeps its pin.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace tavrin::tlsid {

extern const Error ErrNoTrust;           // "tlsid: no way to verify the server's identity"
extern const Error ErrConflictingTrust;  // "tlsid: conflicting trust sources"
extern const Error ErrMalformedPin;      // "tlsid: malformed pin"
extern const Error ErrPinMismatch;       // "tlsid: server key does not match the pin"

inline constexpr std::string_view kPinPrefix = "sha256:";

struct Pin {
  std::array<uint8_t, 32> digest{};

  // "sha256:" and 64 lower-case hex digits.
  std::string String() const;
  // "sha256:", the first 12 hex digits and "...".
  std::string Short() const;
  bool operator==(const Pin&) const = default;
};

Result<Pin> ParsePin(std::string_view text);
// The pin of a DER-encoded certificate.
Result<Pin> PinFromDER(std::span<const uint8_t> der);
// The pin of the first certificate in PEM text.
Result<Pin> PinFromPEM(std::string_view pem);

// Every comma-separated piece of every text, trimmed, empty and repeated texts dropped,
// in first-seen order. Texts are compared as written: case variants stay distinct.
std::vector<std::string> SplitPins(const std::vector<std::string>& list);

// The repeatable pin option: every use appends its comma-separated pins; it never fails,
// parsing happens when the trust is used.
class PinList : public UniqueList {};

}  // namespace tavrin::tlsid
