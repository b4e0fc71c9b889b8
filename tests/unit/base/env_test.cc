/*
 * Tests envDefault, which returns the fallback when a variable is unset, empty or only whitespace,
 * and otherwise the value with its edges trimmed. Also tests the SplitTrimmed and TrimSpace string
 * helpers.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "test_env.h"

namespace tavrin {
namespace {

TEST(Env, EnvDefault) {
  const char* name = "TAVRIN_UNIT_ENV_DEFAULT";
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "fallback"},
      {"", "fallback"},
      {" \t\r\n", "fallback"},
      {"  key-1 \n", "key-1"},
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test::SetEnv(name, c.value);
    EXPECT_EQ(envDefault(name, "fallback"), c.want);
  }
  // The variable is unset so it does not leak into later tests.
  test::SetEnv(name, nullptr);
}

TEST(Strings, SplitTrimmed) {
  // Pieces that are empty after trimming are dropped, so blanks and trailing commas vanish.
  EXPECT_EQ(SplitTrimmed("10.0.0.0/24, ,", ','), (std::vector<std::string>{"10.0.0.0/24"}));
  EXPECT_EQ(SplitTrimmed(" a ,b,,c ", ','), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitTrimmed("", ',').empty());
  // Vertical tab and form feed count as space too.
  EXPECT_EQ(TrimSpace("\v x y\f"), "x y");
}

}  // namespace
}  // namespace tavrin
