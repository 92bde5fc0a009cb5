#pragma once
// Letter case of Unicode text, by the Unicode character database (ICU):
// simple one-to-one mappings, so a text keeps its length in code points.
// Bytes that are not valid UTF-8 are kept as they are and compare only
// with themselves.
//
//   upperUTF8("șef ţ")  == "ȘEF Ţ"
//   lowerUTF8("ÎNCASĂRI") == "încasări"
//   equalFold("Ärger", "äRGER")
#include <string>
#include <string_view>

namespace norvane::core {

char32_t upperRune(char32_t c);
char32_t lowerRune(char32_t c);

std::string upperUTF8(std::string_view s);
std::string lowerUTF8(std::string_view s);

// Equal under simple case folding ("Ș" and "ș", "Σ" and "ς").
bool equalFold(std::string_view a, std::string_view b);

}  // namespace norvane::core
