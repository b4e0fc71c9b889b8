// Key erasure in the cipher contexts: AeadSeal and AeadOpen leave no key in the ones a thread
// keeps, and a session's AeadKey holds its key only until it is wiped.
#include <gtest/gtest.h>

#include <vector>

#include "wg/primitives.h"

namespace tavrin::wg {
namespace {

TEST(AeadContexts, KeepNoKeyBeyondItsUse) {
  const Key key = NewPrivateKey();
  std::vector<uint8_t> sealed(40 + kTagSize), again(sealed.size()), scratch(sealed.size());
  AeadSeal(key, 3, {sealed.data(), 40}, {}, sealed.data());
  ASSERT_TRUE(AeadOpen(key, 3, sealed, {}, scratch.data()));
  EXPECT_FALSE(AeadContextsHoldKey(key)) << "the thread's contexts kept the key";

  AeadKey sealer(key, true), opener(key, false);
  sealer.Seal(3, {again.data(), 40}, {}, again.data());
  EXPECT_EQ(again, sealed);
  ASSERT_TRUE(opener.Open(3, sealed, {}, scratch.data()));
  EXPECT_FALSE(AeadContextsHoldKey(key)) << "a session's key leaked into the thread's contexts";

  sealer.Wipe();
  opener.Wipe();
  std::fill(again.begin(), again.end(), 0);
  sealer.Seal(3, {again.data(), 40}, {}, again.data());
  EXPECT_NE(again, sealed) << "the wiped context still seals with the key";
  EXPECT_FALSE(opener.Open(3, sealed, {}, scratch.data())) << "the wiped context still opens with the key";
}

}  // namespace
}  // namespace tavrin::wg
