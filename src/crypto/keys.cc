/*
 * Wraps OpenSSL's X25519 support. Raw 32-byte keys are loaded into EVP_PKEY objects held with
 * unique_ptr deleters, so every early return frees them, and any OpenSSL failure becomes an Error
 * carrying the library's own message.
 */
#include "crypto/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/random.h"

namespace tavrin::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Reports the oldest queued OpenSSL error, or "unknown error" when the queue is empty. It then
// clears the queue, so a later failure is not described by this one.
Error OpenSSLError(std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(Format("%s: %s", what, buf));
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  Key priv;
  if (auto st = RandomBytes(priv); !st) return Fail(Errorf("failed to generate random bytes: %w", st.error()));
  return KeyPairFromPrivate(priv);
}

Result<KeyPair> KeyPairFromPrivate(const Key& private_key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return Fail(OpenSSLError("x25519 private key"));
  KeyPair pair{private_key, {}};
  size_t len = pair.PublicKey.size();
  // The public key is read back from OpenSSL rather than computed here, and a length other than 32
  // counts as failure.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pair.PublicKey.data(), &len) != 1 || len != pair.PublicKey.size()) {
    return Fail(OpenSSLError("x25519 public key"));
  }
  return pair;
}

Result<Key> ParseBase64Key(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw) return Fail(Errorf("invalid base64: %w", raw.error()));
  // Any decodable text of another length is refused; for example, a 16-byte value reports "got 16,
  // want 32".
  if (raw->size() != 32) return Fail(Format("invalid key length: got %d, want 32", raw->size()));
  Key key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<Key> X25519(const Key& private_key, const Key& peer_public_key) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!priv || !peer) return Fail(OpenSSLError("x25519 key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key shared;
  size_t len = shared.size();
  // Each step short-circuits into the same "x25519" error, and the derived length must also be
  // exactly 32.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return Fail(OpenSSLError("x25519"));
  }
  return shared;
}

}  // namespace tavrin::crypto
