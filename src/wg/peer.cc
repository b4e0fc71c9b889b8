/*
 * Builds a peer whose timers add random jitter below maxJitter and whose handshake and cookies are
 * tied to its key; the destructor zeroes the handshake secrets.
 */
#include "wg/peer.h"

namespace tavrin::wg {

Peer::Peer(const Key& key, const TimerConfig& config, TimerWake* wake)
    : publicKey(key), timers(config, [max = config.maxJitter] {
        Duration::rep r = 0;
        RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
        return max.count() > 0 ? Duration((r & 0x7fffffffffffffff) % max.count()) : Duration(0);
      }, wake) {
  handshake.remoteStatic = key;
  cookies.Init(key);
}

Peer::~Peer() {
  handshake.Clear();
  SecureZero(handshake.presharedKey);
  SecureZero(handshake.staticStatic);
}

}  // namespace tavrin::wg
