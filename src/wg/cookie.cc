/*
 * Builds and checks the two MACs that end every handshake message, and the encrypted cookie
 * replies. Both sides derive a MAC1 key and a cookie key by hashing a label with a public key: the
 * checker with our own key, the generator with the peer's. The checker's cookie for an address is
 * a MAC under a random secret that is renewed after kCookieRefreshTime. The generator remembers
 * the MAC1 it last sent, because a reply can only be opened with it. Init must run before the
 * other methods.
 */
#include "wg/cookie.h"

#include <cstring>


namespace tavrin::wg {
namespace {

// The label bytes without their terminating NUL.
Bytes Text(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

void DeriveKeys(const Key& publicKey, Key& mac1Key, Key& cookieKey) {
  mac1Key = Blake2s({Text(kLabelMac1), publicKey});
  cookieKey = Blake2s({Text(kLabelCookie), publicKey});
}

// MAC1 occupies [size − 2·kMacSize, size − kMacSize) and MAC2 the final kMacSize bytes. The
// message must be at least 2·kMacSize long: the Check methods test this, AddMacs does not.
Bytes BeforeMac1(Bytes msg) { return msg.first(msg.size() - 2 * kMacSize); }
Bytes BeforeMac2(Bytes msg) { return msg.first(msg.size() - kMacSize); }
Bytes Mac1Of(Bytes msg) { return msg.subspan(msg.size() - 2 * kMacSize, kMacSize); }
Bytes Mac2Of(Bytes msg) { return msg.subspan(msg.size() - kMacSize, kMacSize); }

}  // namespace

void CookieChecker::Init(const Key& localPublic) {
  MutexLock lock(mu_);
  DeriveKeys(localPublic, mac1Key_, cookieKey_);
  hasSecret_ = false;
}

// The key is copied under the lock and the MAC is computed outside it. The comparison takes
// constant time.
bool CookieChecker::CheckMac1(Bytes msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  Key key;
  {
    MutexLock lock(mu_);
    key = mac1Key_;
  }
  MacValue want = Blake2sMac(key, BeforeMac1(msg));
  return ConstantTimeEqual(want, Mac1Of(msg));
}

// The caller holds mu_. A missing or aged secret (at least kCookieRefreshTime old) is replaced, so
// a given address's cookie changes at most every two minutes.
MacValue CookieChecker::CookieFor(Bytes source, Clock::time_point now) {
  if (!hasSecret_ || now - secretSet_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secretSet_ = now;
    hasSecret_ = true;
  }
  return Blake2sMac(secret_, source);
}

bool CookieChecker::CheckMac2(Bytes msg, Bytes source, Clock::time_point now) {
  if (msg.size() < 2 * kMacSize) return false;
  MacValue cookie;
  {
    MutexLock lock(mu_);
    // An expired secret means every cookie made from it is stale too.
    if (!hasSecret_ || now - secretSet_ >= kCookieRefreshTime) return false;
    // The cookie is recomputed from the secret rather than stored per address.
    cookie = Blake2sMac(secret_, source);
  }
  MacValue want = Blake2sMac(cookie, BeforeMac2(msg));
  return ConstantTimeEqual(want, Mac2Of(msg));
}

// The cookie is sealed under cookieKey_ with a random nonce and the message's MAC1 as associated
// data, so only a holder of that MAC1 can open it. This may also renew the secret.
void CookieChecker::CreateReply(Bytes msg, uint32_t receiver, Bytes source,
                                Clock::time_point now, CookieReplyMessage& out) {
  MutexLock lock(mu_);
  MacValue cookie = CookieFor(source, now);
  out.receiver = receiver;
  RandomBytes(out.nonce);
  XAeadSeal(cookieKey_, out.nonce, cookie, Mac1Of(msg), out.encryptedCookie.data());
}

void CookieGenerator::Init(const Key& remotePublic) {
  MutexLock lock(mu_);
  DeriveKeys(remotePublic, mac1Key_, cookieKey_);
  hasCookie_ = false;
  hasLastMac1_ = false;
}

// MAC1 is written into the message before MAC2 is computed, because MAC2 covers MAC1. MAC2 stays
// all zeros with no cookie, or with a cookie received kCookieRefreshTime ago or more.
void CookieGenerator::AddMacs(std::span<uint8_t> msg, Clock::time_point now) {
  MutexLock lock(mu_);
  MacValue mac1 = Blake2sMac(mac1Key_, BeforeMac1(msg));
  std::memcpy(msg.data() + msg.size() - 2 * kMacSize, mac1.data(), kMacSize);
  lastMac1_ = mac1;
  hasLastMac1_ = true;
  MacValue mac2{};
  if (hasCookie_ && now - cookieSet_ < kCookieRefreshTime) mac2 = Blake2sMac(cookie_, BeforeMac2(msg));
  std::memcpy(msg.data() + msg.size() - kMacSize, mac2.data(), kMacSize);
}

// Fails when no message is waiting for a reply or the cookie does not decrypt. The cookie's age
// counts from now, the moment the reply is taken.
bool CookieGenerator::ConsumeReply(const CookieReplyMessage& reply, Clock::time_point now) {
  MutexLock lock(mu_);
  if (!hasLastMac1_) return false;
  MacValue cookie;
  if (!XAeadOpen(cookieKey_, reply.nonce, reply.encryptedCookie, lastMac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookieSet_ = now;
  hasCookie_ = true;
  // A reply answers one message only.
  hasLastMac1_ = false;
  return true;
}

}  // namespace tavrin::wg
