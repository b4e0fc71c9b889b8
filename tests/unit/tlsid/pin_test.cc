/*
 * Tests for pin handling: which texts ParsePin accepts and the exact error text for each refusal,
 * Pin's full and short text forms and their round trip, how SplitPins breaks up comma lists, and
 * how PinList gathers pins over several Set calls.
 */
#include "tlsid/pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::tlsid {
namespace {

using ::testing::HasSubstr;

// 64 lowercase hex digits, the length ParsePin requires after the prefix. String() of every
// accepted row must equal "sha256:" plus this.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParsePin, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Surrounding spaces are trimmed and uppercase hex is folded to lowercase, but the prefix is
  // case-sensitive. Length is counted after the prefix, so 63 and 66 digits are both refused. A
  // bad digit is reported by its code point.
  const Case cases[] = {
      {" sha256:" + kHex + " ", ""},
      {"sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {"", "tlsid: malformed pin: empty"},
      {"   ", "tlsid: malformed pin: empty"},
      {"SHA256:" + kHex, "tlsid: malformed pin: \"SHA256:" + kHex + "\" is missing the \"sha256:\" prefix"},
      {"sha256:" + kHex.substr(1), "tlsid: malformed pin: expected 64 hex characters after \"sha256:\", got 63"},
      {"sha256:" + kHex + "00", "tlsid: malformed pin: expected 64 hex characters after \"sha256:\", got 66"},
      {"sha256:" + kHex.substr(0, 63) + "g", "tlsid: malformed pin: encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto pin = ParsePin(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(pin) << c.text << ": " << pin.error().message();
      EXPECT_EQ(pin->String(), "sha256:" + kHex);
    } else {
      ASSERT_FALSE(pin) << c.text;
      EXPECT_EQ(pin.error().message(), c.error);
      // Every refusal wraps ErrMalformedPin, so callers can test the error with Is instead of
      // matching text.
      EXPECT_TRUE(Is(pin.error(), ErrMalformedPin));
    }
  }
}

TEST(Pin, TextForms) {
  auto pin = ParsePin("sha256:" + kHex);
  ASSERT_TRUE(pin);
  // The short form keeps the prefix and the first 12 hex digits ("0123456789ab") and then appends
  // "...".
  EXPECT_EQ(pin->Short(), "sha256:0123456789ab...");
  EXPECT_EQ(ParsePin(pin->String()).value(), *pin);
}

TEST(SplitPins, SplitsTrimsAndDropsRepeatedTexts) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Pieces are trimmed, empty ones dropped, and repeats removed keeping the first occurrence. The
  // third row traces {" a , b", "c,a", "b "} to a, b, c.
  const Case cases[] = {
      {{}, {}},
      {{"", " , ,"}, {}},
      {{" a , b", "c,a", "b "}, {"a", "b", "c"}},
      // Case variants are different texts here; AllPins folds them.
      {{"sha256:AB", "sha256:ab"}, {"sha256:AB", "sha256:ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPins(c.in), c.out);
}

TEST(PinList, EveryUseAppendsItsPins) {
  PinList list;
  // Set validates nothing: "not a pin at all" is accepted, and "b" from the second call is dropped
  // as a repeat. String joins with bare commas.
  EXPECT_TRUE(list.Set("a, b"));
  EXPECT_TRUE(list.Set("b,c,,"));
  EXPECT_TRUE(list.Set("not a pin at all"));
  EXPECT_EQ(list.values(), (std::vector<std::string>{"a", "b", "c", "not a pin at all"}));
  EXPECT_EQ(list.String(), "a,b,c,not a pin at all");
}

}  // namespace
}  // namespace tavrin::tlsid
