/*
 * Pins a server by the SHA-256 digest of its certificate's DER-encoded public key info, written as
 * kPinPrefix followed by 64 hex characters. PinOf computes a pin from a certificate parsed from
 * DER or PEM, and ParsePin reads the text form back. The sentinel errors let callers test failures
 * with Is.
 */
#include "tlsid/pin.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"

namespace tavrin::tlsid {

const Error ErrNoTrust = Error::Sentinel("tlsid: no way to verify the server's identity");
const Error ErrConflictingTrust = Error::Sentinel("tlsid: conflicting trust sources");
const Error ErrMalformedPin = Error::Sentinel("tlsid: malformed pin");
const Error ErrPinMismatch = Error::Sentinel("tlsid: server key does not match the pin");

namespace {

// The hash covers the whole encoded public key info, algorithm and key together. A new certificate
// for the same key therefore has the same pin. i2d allocates der, which is freed once the hash is
// taken.
Result<Pin> PinOf(X509* cert) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  unsigned char* der = nullptr;
  int len = key ? i2d_X509_PUBKEY(key, &der) : -1;
  if (len <= 0) return Fail("tlsid: certificate has no usable public key");
  Pin pin;
  pin.digest = crypto::SHA256({der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  return pin;
}

}  // namespace

std::string Pin::String() const { return std::string(kPinPrefix) + HexEncode(digest); }

// Shows only the first 12 of the 64 hex characters, followed by "...".
std::string Pin::Short() const { return std::string(kPinPrefix) + HexEncode(digest).substr(0, 12) + "..."; }

// The text is trimmed and must carry the prefix and exactly 64 characters after it. HexDecode then
// checks that they are hex, and the 32 bytes fill the digest. Every failure wraps ErrMalformedPin,
// so callers can test for it with Is.
Result<Pin> ParsePin(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Fail(Errorf("%w: empty", ErrMalformedPin));
  if (!t.starts_with(kPinPrefix)) {
    return Fail(Errorf("%w: %q is missing the %q prefix", ErrMalformedPin, std::string(t), std::string(kPinPrefix)));
  }
  std::string_view hex = t.substr(kPinPrefix.size());
  if (hex.size() != 64) {
    return Fail(Errorf("%w: expected %d hex characters after %q, got %d", ErrMalformedPin, 64,
                       std::string(kPinPrefix), static_cast<int>(hex.size())));
  }
  auto bytes = HexDecode(hex);
  if (!bytes) return Fail(Errorf("%w: %v", ErrMalformedPin, bytes.error()));
  Pin pin;
  std::copy(bytes->begin(), bytes->end(), pin.digest.begin());
  return pin;
}

Result<Pin> PinFromDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return Fail("tlsid: not a DER certificate");
  return PinOf(cert.get());
}

Result<Pin> PinFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // Only the first certificate in the PEM text is read and pinned.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Fail("tlsid: not a PEM certificate");
  return PinOf(cert.get());
}

// Each text is passed to PinList.Add in order, and the result is whatever the list holds
// afterwards.
std::vector<std::string> SplitPins(const std::vector<std::string>& list) {
  PinList pins;
  for (const auto& text : list) pins.Add(text);
  return pins.values();
}

}  // namespace tavrin::tlsid
