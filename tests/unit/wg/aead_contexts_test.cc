// Key erasure in the cipher contexts each thread keeps: a key stays in them only inside an
// AeadKeyScope.
#include <gtest/gtest.h>

#include <vector>

#include "wg/primitives.h"

namespace tavrin::wg {
namespace {

// Seals and opens one packet with key on this thread.
void UseKey(const Key& key) {
  std::vector<uint8_t> buf(40 + kTagSize);
  AeadSeal(key, 3, {buf.data(), 40}, {}, buf.data());
  ASSERT_TRUE(AeadOpen(key, 3, buf, {}, buf.data()));
}

TEST(AeadContexts, KeepAKeyOnlyInsideAScope) {
  const Key key = NewPrivateKey();
  UseKey(key);
  EXPECT_FALSE(AeadContextsHoldKey(key)) << "a call outside a scope leaves the key behind";
  {
    AeadKeyScope outer;
    {
      AeadKeyScope inner;
      UseKey(key);
    }
    // The probe sees a key that is there, so the checks around it mean something.
    EXPECT_TRUE(AeadContextsHoldKey(key)) << "the outer scope still runs";
  }
  EXPECT_FALSE(AeadContextsHoldKey(key)) << "the scope ended with the key still held";
}

}  // namespace
}  // namespace tavrin::wg
