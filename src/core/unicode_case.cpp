#include "core/unicode_case.h"

#include <cstdint>

#include "core/strings.h"
#include "core/unicode_case_rune.h"

namespace norvane::core {

namespace {

constexpr uint32_t kInvalid = 0x110000;  // + the byte: never equals a code point

// Decodes one code point at s[i] and advances i; an invalid sequence yields
// kInvalid + its first byte and advances by one byte.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto [r, n] = decodeRune(s, i);
  if (r < 0) return kInvalid + static_cast<unsigned char>(s[i++]);
  i += static_cast<size_t>(n);
  return static_cast<uint32_t>(r);
}

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += static_cast<char>(map(static_cast<char32_t>(s[i])));  // ASCII maps to ASCII
      ++i;
      continue;
    }
    size_t at = i;
    uint32_t c = nextCodePoint(s, i);
    if (c >= kInvalid) {
      out += s[at];  // keep a stray byte as it is
    } else {
      appendRune(out, map(static_cast<char32_t>(c)));
    }
  }
  return out;
}

}  // namespace

std::string upperUTF8(std::string_view s) {
  return mapRunes(s, upperRune);
}

std::string lowerUTF8(std::string_view s) {
  return mapRunes(s, lowerRune);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ca = nextCodePoint(a, i);
    uint32_t cb = nextCodePoint(b, j);
    if (ca == cb) continue;
    if (ca >= kInvalid || cb >= kInvalid) return false;
    if (foldRune(static_cast<char32_t>(ca)) != foldRune(static_cast<char32_t>(cb))) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

}  // namespace norvane::core
