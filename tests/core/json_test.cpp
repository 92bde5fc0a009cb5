/*
 * Checks that strings with broken UTF-8 still become JSON text, with U+FFFD in place of the bad
 * bytes, and that nesting depth is judged from the text alone. appendJSONString is compared with
 * jsonText, so what the first test fixes for jsonText holds for it too.
 */
#include "core/json.h"

#include <gtest/gtest.h>

using namespace norvane;

namespace {

TEST(JsonText, InvalidBytesBecomeReplacementCharacters) {
  // Both a value and a key are broken. FF and FE can't start a sequence, so each gets its own
  // replacement; C3 is a lead byte with nothing after it.
  nlohmann::json j = {{"name", "Cititor \xFF\xFE x"}, {"\xC3", 1}};
  std::string text;
  ASSERT_NO_THROW(text = core::jsonText(j));
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["name"], "Cititor \xEF\xBF\xBD\xEF\xBF\xBD x");
  EXPECT_TRUE(back.contains("\xEF\xBF\xBD"));
  nlohmann::ordered_json o = {{"f", "a\x80"}};
  EXPECT_EQ(core::jsonText(o, 2), "{\n  \"f\": \"a\xEF\xBF\xBD\"\n}");
  EXPECT_EQ(core::jsonText(nlohmann::json("ă\x80"), -1, true), "\"\\u0103\\ufffd\"");
}

TEST(JsonText, ToValidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ăîșț €", "plain ăîșț €"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                // a cut sequence: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(core::toValidUTF8(c.in), c.want) << c.in;
}

// The string writer used for long answers writes what the library writes,
// byte for byte, in both modes.
TEST(JsonText, StringWriterMatchesTheLibrary) {
  const std::string cases[] = {
      "",
      "plain text 123",
      "quote \" backslash \\ slash /",
      std::string("nul \0 and \x01 \x1f", 13),
      "\b\f\n\r\t",
      "delete \x7f",
      "Ștefan Bălan — Iași, 100 €",
      "emoji \xF0\x9F\x93\x84 and \xEF\xBF\xBF",
      "\xFF bad first",
      "cut \xE2\x82",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "\xF4\x90\x80\x80 past U+10FFFF",
      "mixed \"ă\"\n\xC3",
  };
  for (const auto& c : cases) {
    for (bool ascii : {false, true}) {
      // Starts non-empty to show that the writer appends and does not overwrite.
      std::string mine = "x";
      core::appendJSONString(mine, c, ascii);
      EXPECT_EQ(mine, "x" + core::jsonText(nlohmann::json(c), -1, ascii)) << c << (ascii ? " (ASCII)" : "");
    }
  }
}

TEST(JsonText, DepthIsCheckedOutsideStrings) {
  EXPECT_TRUE(core::jsonDepthWithin("[]", 1));
  EXPECT_FALSE(core::jsonDepthWithin("[[]]", 1));
  // The escaped quote keeps the string open, so none of its brackets count and the depth stays 1.
  EXPECT_TRUE(core::jsonDepthWithin(R"({"a":"[[[[\"[[[["})", 1));
  // Here the backslash is itself escaped, so the next quote closes the string; the array in "b" is
  // then level 3, over the limit of 2.
  EXPECT_FALSE(core::jsonDepthWithin(R"({"a":"\\",  "b":{"c":[]}})", 2));
  EXPECT_TRUE(core::jsonDepthWithin(R"([1,[2],{"x":[3]},"]]]"])", 3));
  // Input this deep would exhaust the stack of a check that recursed once per bracket.
  EXPECT_FALSE(core::jsonDepthWithin(std::string(300000, '[') + std::string(300000, ']'), 64));
}

}  // namespace
