#include "ubl/text.h"

#include <gtest/gtest.h>

namespace norvane::ubl {
namespace {

TEST(Trim, AsciiAndUnicodeSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\nx\n", "x"},
      {"\xC2\xA0Str. Mare\xC2\xA0", "Str. Mare"},  // no-break space
      {"\xE2\x80\x83"
       "abc"
       "\xE3\x80\x80",
       "abc"},                                           // em space, ideographic space
      {"\xC8\x98tef\xC4\x83n", "\xC8\x98tef\xC4\x83n"},  // diacritics at both ends stay
      {"\xC2", "\xC2"},                                  // a broken sequence is not space
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(EqualFold, UnicodeSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Servicii", "SERVICII", true},
      {"\xC8\x98URUB", "\xC8\x99urub", true},  // Ș / ș
      {"\xC5\x9E"
       "ase",
       "\xC5\x9F"
       "ASE",
       true},  // Ş / ş (cedilla)
      {"\xC4\x82"
       "MBALAJ",
       "\xC4\x83mbalaj", true},  // Ă / ă
      {"\xC3\x8E"
       "NCHIRIERE",
       "\xC3\xAEnchiriere", true},  // Î / î
      {"\xE2\x84\xAA"
       "g",
       "kG", true},                    // Kelvin sign folds to k
      {"\xCE\xA3", "\xCF\x82", true},  // Σ / ς
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},  // ß is not "ss" in simple folding
      {"abc", "abcd", false},
      {"\xC8\x99", "s", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace norvane::ubl
