/*
 * Names a node by the leading 8 bytes of the SHA-256 digest of its key text.
 */
#include "magicsock/key_hash.h"

#include <algorithm>

#include "crypto/hash.h"

namespace tavrin::magicsock {

KeyHashBytes KeyHash(std::string_view nodeKey) {
  crypto::Digest d = crypto::SHA256(crypto::AsBytes(nodeKey));
  KeyHashBytes h;
  std::copy_n(d.begin(), h.size(), h.begin());
  return h;
}

}  // namespace tavrin::magicsock
