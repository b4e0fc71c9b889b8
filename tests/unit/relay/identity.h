// A node identity for relay tests: a fresh key pair and its public key as the relay names it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/keys.h"

namespace tavrin::relay::testing {

struct Identity {
  crypto::KeyPair pair;
  std::string key;
};

inline Identity NewIdentity() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair);
  return {*pair, Base64Encode(pair->PublicKey)};
}

}  // namespace tavrin::relay::testing
