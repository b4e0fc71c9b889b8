/*
 * Implements the protocol's cryptography over OpenSSL, using libsodium for XChaCha20-Poly1305. It
 * covers BLAKE2s hashing, keyed MAC and HMAC, the Kdf chain built from HMAC, X25519, and
 * ChaCha20-Poly1305 with a counter nonce. One-shot AeadSeal and AeadOpen borrow the calling
 * thread's two cipher contexts and scrub them after each use. AeadKey instead keeps a session key
 * inside a context of its own and sets only the nonce per message. Library failures abort through
 * CryptoFailure, while authentication and key-agreement failures return false.
 */
#include "wg/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrin::wg {
namespace {

[[noreturn]] void CryptoFailure(const char* what) {
  // The primitives only fail on allocation failure or a broken library: nothing sane is left.
  std::fprintf(stderr, "wg: crypto failure in %s\n", what);
  std::abort();
}

EVP_MAC* Blake2sMacAlgorithm() {
  // The algorithm is fetched once and kept for the process; a function-local static is initialised
  // only once, even with many threads.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) CryptoFailure("EVP_MAC_fetch BLAKE2SMAC");
    return m;
  }();
  return mac;
}

EVP_CIPHER_CTX* NewAeadContext(bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is set with no key or nonce; callers supply those later through another
  // EVP_CipherInit_ex call with a null cipher.
  if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
    CryptoFailure("EVP_CipherInit_ex");
  return ctx;
}

// Re-keys the context with zeros and runs it over nothing, so neither the key nor what the last
// message left (its one-time MAC key, key stream) stays in it.
void Scrub(EVP_CIPHER_CTX* ctx, bool encrypt) {
  // Re-initialising with this shared zero key replaces the key schedule left from the last
  // message.
  static const Key zero{};
  uint8_t nonce[12] = {}, tail[kTagSize];
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, zero.data(), nonce, encrypt ? 1 : 0) != 1)
    CryptoFailure("aead scrub");
  (void)EVP_CipherFinal_ex(ctx, tail, &len);  // decryption fails here, for want of a tag
}

// The calling thread's context for one direction of AeadSeal/AeadOpen; scrubbed after each use.
struct ThreadContext {
  explicit ThreadContext(bool enc) : ctx(NewAeadContext(enc)) {}
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};
EVP_CIPHER_CTX* ThreadAeadContext(bool encrypt) {
  // Each thread lazily makes its own pair, so concurrent calls share no context and need no lock;
  // the pair is freed when the thread exits.
  thread_local ThreadContext enc(true), dec(false);
  return encrypt ? enc.ctx : dec.ctx;
}

void CounterNonce(uint64_t counter, uint8_t nonce[12]) {
  // The nonce is four zero bytes followed by the counter in little-endian order, so counter 1
  // gives byte 4 = 1 and every other byte 0.
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

HashValue Blake2s(std::initializer_list<Bytes> parts) {
  HashValue out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) != 1) CryptoFailure("blake2s init");
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

MacValue Blake2sMac(Bytes key, Bytes data) {
  MacValue out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMacAlgorithm());
  if (!ctx) CryptoFailure("EVP_MAC_CTX_new");
  // This requests a kMacSize-byte output instead of the full digest; the final call checks that
  // this length came back.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1)
    CryptoFailure("blake2s mac");
  size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != kMacSize)
    CryptoFailure("blake2s mac final");
  EVP_MAC_CTX_free(ctx);
  return out;
}

HashValue HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  // The message is short (at most a key and a byte), so it is joined first.
  uint8_t buf[kHashSize + 8];
  size_t n = 0;
  for (Bytes p : parts) {
    // The buffer holds a hash plus up to eight more bytes, enough for Kdf's previous output and
    // its counter byte; longer input aborts.
    if (n + p.size() > sizeof buf) CryptoFailure("hmac input too long");
    std::memcpy(buf + n, p.data(), p.size());
    n += p.size();
  }
  HashValue out;
  unsigned int len = 0;
  if (!HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), buf, n, out.data(), &len))
    CryptoFailure("hmac");
  SecureZero(std::span<uint8_t>(buf, n));
  return out;
}

void Kdf(const Key& chaining, Bytes input, std::initializer_list<Key*> out) {
  // HMAC over the whole input; input can be longer than the joined buffer above.
  HashValue t0;
  unsigned int len = 0;
  // The chaining key is read only here, before any output is written, so an output may alias it,
  // as Kdf(ck, x, {&ck}) does.
  if (!HMAC(EVP_blake2s256(), chaining.data(), kKeySize, input.data(), input.size(), t0.data(),
            &len))
    CryptoFailure("kdf");
  HashValue prev{};
  uint8_t i = 1;
  for (Key* k : out) {
    const uint8_t counter[1] = {i};
    // With three outputs: t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 || 2), t3 = HMAC(t0, t2 || 3).
    prev = i == 1 ? HmacBlake2s(t0, {Bytes(counter)}) : HmacBlake2s(t0, {prev, Bytes(counter)});
    *k = prev;
    i++;
  }
  SecureZero(t0);
  SecureZero(prev);
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // Standard X25519 clamping: clear the low three bits, clear bit 255 and set bit 254.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

Key PublicKeyOf(const Key& privateKey) {
  Key pub{};
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeySize);
  size_t len = kKeySize;
  if (!p || EVP_PKEY_get_raw_public_key(p, pub.data(), &len) != 1) CryptoFailure("x25519 public");
  EVP_PKEY_free(p);
  return pub;
}

bool X25519(Key& shared, const Key& privateKey, const Key& publicKey) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeySize);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), kKeySize);
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  size_t len = kKeySize;
  // OpenSSL refuses an all-zero result itself; any failure means no usable secret.
  bool ok = priv && pub && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  // shared is zeroed on failure, so a false result never leaves a partial secret for the caller.
  if (!ok || IsZero(shared)) {
    SecureZero(shared);
    return false;
  }
  return true;
}

namespace {

bool SealWith(EVP_CIPHER_CTX* ctx, const uint8_t* key, uint64_t counter, Bytes plaintext, Bytes ad,
              uint8_t* out) {
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  int len = 0;
  // out receives the ciphertext followed by the tag, so it needs plaintext.size() + kTagSize
  // bytes; a null key keeps the key already in ctx.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, 1) == 1 &&
         (ad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
         EVP_CipherUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, out + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
}

bool OpenWith(EVP_CIPHER_CTX* ctx, const uint8_t* key, uint64_t counter, Bytes ciphertext, Bytes ad,
              uint8_t* out) {
  // A ciphertext shorter than a tag cannot hold one, so it fails before ctx is touched.
  if (ciphertext.size() < kTagSize) return false;
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  size_t n = ciphertext.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + n, kTagSize);  // out may overlap the ciphertext
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_CipherUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return false;
  // This final step checks the tag; out already holds unauthenticated plaintext, which the caller
  // must ignore when the result is false.
  return EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
}

}  // namespace

void AeadSeal(const Key& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ThreadAeadContext(true);
  if (!SealWith(ctx, key.data(), counter, plaintext, ad, out)) CryptoFailure("aead seal");
  Scrub(ctx, true);
}

bool AeadOpen(const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ThreadAeadContext(false);
  bool ok = OpenWith(ctx, key.data(), counter, ciphertext, ad, out);
  // The context is scrubbed on both outcomes, so a failed open leaves no key behind either.
  Scrub(ctx, false);
  return ok;
}

bool AeadContextsHoldKey(const Key& key) {
  // What the key makes of a probe, in a context of its own; then whether the thread's
  // contexts, given no key, make the same of it.
  const uint8_t probe[16] = {};
  uint8_t sealed[sizeof probe + kTagSize], scratch[sizeof sealed];
  EVP_CIPHER_CTX* own = NewAeadContext(true);
  if (!SealWith(own, key.data(), 1, probe, {}, sealed)) CryptoFailure("aead probe");
  EVP_CIPHER_CTX_free(own);
  // A null key reuses whatever key the thread's seal context still holds; matching output means
  // the scrub left this key in place.
  bool held = SealWith(ThreadAeadContext(true), nullptr, 1, probe, {}, scratch) &&
              CRYPTO_memcmp(scratch, sealed, sizeof sealed) == 0;
  // The open context is checked by whether the sealed probe still authenticates under its leftover
  // key.
  return held || OpenWith(ThreadAeadContext(false), nullptr, 1, sealed, {}, scratch);
}

AeadKey::AeadKey(const Key& key, bool encrypt) : ctx_(NewAeadContext(encrypt)), encrypt_(encrypt) {
  // The key is set once with no nonce; Seal and Open set only the counter nonce for each message.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    CryptoFailure("aead key");
}

AeadKey::~AeadKey() {
  Wipe();
  EVP_CIPHER_CTX_free(ctx_);
}

void AeadKey::Seal(uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  if (!SealWith(ctx_, nullptr, counter, plaintext, ad, out)) CryptoFailure("aead seal");
}

bool AeadKey::Open(uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  return OpenWith(ctx_, nullptr, counter, ciphertext, ad, out);
}

// This re-keys the context with zeros, so the session key no longer lives in ctx_.
void AeadKey::Wipe() { Scrub(ctx_, encrypt_); }

static void SodiumInit() {
  // sodium_init runs once per process; later calls only check the stored result.
  static const bool ok = sodium_init() >= 0;
  if (!ok) CryptoFailure("sodium_init");
}

void XAeadSeal(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes plaintext,
               Bytes ad, uint8_t* out) {
  SodiumInit();
  unsigned long long len = 0;
  // out receives the ciphertext followed by the tag; the length output is ignored.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool XAeadOpen(const Key& key, const std::array<uint8_t, kXNonceSize>& nonce, Bytes ciphertext,
               Bytes ad, uint8_t* out) {
  SodiumInit();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) CryptoFailure("RAND_bytes");
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  // Different sizes return false at once; equal sizes compare in a time that does not depend on
  // where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(std::span<uint8_t> data) { OPENSSL_cleanse(data.data(), data.size()); }

bool IsZero(Bytes data) {
  // This ORs every byte instead of stopping at the first non-zero one, so the time spent does not
  // depend on the contents.
  uint8_t acc = 0;
  for (uint8_t b : data) acc |= b;
  return acc == 0;
}

}  // namespace tavrin::wg
