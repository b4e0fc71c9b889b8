/*
 * Checks the JSON encoder. QuoteString and Encode must agree on string escaping, scalars must
 * render in a fixed number format, and objects keep insertion order while maps sort their keys, in
 * both compact and indented styles. The last test checks RuneCount, which counts each invalid byte
 * as one character.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/utf8.h"

namespace tavrin::json {
namespace {

TEST(Json, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\x01\x1f\n\r\t\b\f\x7f", 8), "\"\\u0001\\u001f\\n\\r\\t\\u0008\\u000c\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // Bad UTF-8: every byte that starts no valid sequence is one replacement character.
      {"\xff", R"("\ufffd")"},
      {"x\xc3", R"("x\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe6\x97", R"("\ufffd\ufffd")"},              // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << c.in;
    EXPECT_EQ(Encode(Value(c.in)), c.want) << c.in;
  }
}

// Integers print exactly across the full int64 and uint64 ranges. Doubles print in shortest form:
// plain decimal from 1e-6 up to just below 1e21, and exponent form outside that range. NaN becomes
// null.
TEST(Json, Scalars) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "null"},
      {true, "true"},
      {false, "false"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {41641, "41641"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {std::nan(""), "null"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.v), c.want);
}

TEST(Json, ObjectsAndIndentation) {
  Value peers = Value::Map();
  // Setting "a" twice keeps one entry holding the last value, 5. Map keys come out in byte order,
  // so "B" (0x42) precedes "_" (0x5f), then the lowercase keys, and the two-byte é (0xc3) sorts
  // last.
  peers.Set("b", 2).Set("_", 0).Set("a", 1).Set("\xc3\xa9", 4).Set("B", 3).Set("a", 5);
  // An Object keeps keys in the order they were set, so "z" stays first in the output.
  Value record = Value::Object();
  record.Set("z", "last-declared-first")
      .Set("peers", peers)
      .Set("empty_list", Value::Array{})
      .Set("empty_map", Value::Map())
      .Set("list", std::vector<std::string>{"x", "y"})
      .Set("nested", Value::Array{Value::Array{1}, Value::Object().Set("k", nullptr)});

  EXPECT_EQ(Encode(record),
            R"({"z":"last-declared-first","peers":{"B":3,"_":0,"a":5,"b":2,"é":4},"empty_list":[],)"
            R"("empty_map":{},"list":["x","y"],"nested":[[1],{"k":null}]})");
  EXPECT_EQ(Encode(record, Style::Indented),
            "{\n"
            "  \"z\": \"last-declared-first\",\n"
            "  \"peers\": {\n"
            "    \"B\": 3,\n"
            "    \"_\": 0,\n"
            "    \"a\": 5,\n"
            "    \"b\": 2,\n"
            "    \"\xc3\xa9\": 4\n"
            "  },\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"nested\": [\n"
            "    [\n"
            "      1\n"
            "    ],\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // EncodeLine is the compact output plus a trailing newline, with the same escaping of <.
  EXPECT_EQ(EncodeLine(Value::Map().Set("error", "a<b")), "{\"error\":\"a\\u003cb\"}\n");
}

TEST(Utf8, RuneCount) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xc2\xb5s \xe2\x80\xa6 \xf0\x9f\x98\x80"), 6u);
  // Each of the three bytes of the broken sequence counts as one character, matching the encoder's
  // one replacement per byte.
  EXPECT_EQ(RuneCount("\xff\xe6\x97"), 3u);
}

}  // namespace
}  // namespace tavrin::json
