/*
 * Fixes the exact output of the text helpers. Durations and quoting follow Go's formats, so a
 * changed digit, unit or escape fails a test.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

using namespace norvane::core;
using namespace std::chrono;

// Below one second the largest fitting unit is used, with a fraction: 1500us gives 1.5ms. From one
// second up, smaller units stay even when zero, as in 1h0m0s.
TEST(Strings, DurationLikeGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {10s, "10s"},
      {1h, "1h0m0s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {999ns, "999ns"},
      {2us, "2µs"},
      {-5s, "-5s"},
      {26h + 3min + 4s, "26h3m4s"},
      {minutes(5) + milliseconds(1), "5m0.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Strings, QuoteLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"Ședință ăîâșț", "\"Ședință ăîâșț\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\u200b", "\"\\u200b\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Strings, Helpers) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(toLowerASCII("AbC-Ș"), "abc-Ș");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_TRUE(validUTF8("ăî"));
  EXPECT_FALSE(validUTF8("\xc3"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // surrogate
}
