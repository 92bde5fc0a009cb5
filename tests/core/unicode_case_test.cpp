/*
 * Checks case mapping and caseless comparison of UTF-8 text beyond ASCII, including bytes that
 * aren't valid UTF-8, which must pass through unchanged.
 */
#include "core/unicode_case.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::core {
namespace {

TEST(UnicodeCase, UpperAndLowerKeepStrayBytes) {
  struct Case {
    std::string in, upper, lower;
  };
  // Mapping need not round-trip: the micro sign rises to the Greek capital Μ, yet stays itself
  // when lowered.
  const Case cases[] = {
      {"abc XYZ 09", "ABC XYZ 09", "abc xyz 09"},
      {"șțăîâ ŞŢ", "ȘȚĂÎÂ ŞŢ", "șțăîâ şţ"},
      {"Ärger ÿ µ", "ÄRGER Ÿ Μ", "ärger ÿ µ"},
      {"Ωμέγα Жук", "ΩΜΈΓΑ ЖУК", "ωμέγα жук"},
      {"ß", "ß", "ß"},  // no single upper-case letter
      {"a\xff"
       "b\xc3",
       "A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upperUTF8(c.in), c.upper) << c.in;
    EXPECT_EQ(lowerUTF8(c.in), c.lower) << c.in;
  }
}

TEST(UnicodeCase, EqualFold) {
  EXPECT_TRUE(equalFold("Ärger", "äRGER"));
  EXPECT_TRUE(equalFold("Ș", "ș"));
  // Final ς and ordinary σ both match Σ.
  EXPECT_TRUE(equalFold("ΣΑΣ", "σας"));
  EXPECT_FALSE(equalFold("a", "ab"));
  // Stray bytes equal only themselves; treating both as U+FFFD would make them match.
  EXPECT_FALSE(equalFold("\xff", "\xfe"));
  EXPECT_TRUE(equalFold("\xff", "\xff"));
}

}  // namespace
}  // namespace norvane::core
