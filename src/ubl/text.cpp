#include "ubl/text.h"

#include <cstdint>

#include <unicode/uchar.h>

#include "core/strings.h"

namespace norvane::ubl {

namespace {

constexpr uint32_t kInvalid = 0x110000;  // + the byte: never equals a code point

// Decodes one code point at s[i] and advances i; an invalid sequence yields
// kInvalid + its first byte and advances by one byte.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto [r, n] = core::decodeRune(s, i);
  if (r < 0) return kInvalid + static_cast<unsigned char>(s[i++]);
  i += static_cast<size_t>(n);
  return static_cast<uint32_t>(r);
}

}  // namespace

std::string_view trim(std::string_view s) {
  return core::trimUnicodeSpace(s);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ca = nextCodePoint(a, i);
    uint32_t cb = nextCodePoint(b, j);
    if (ca == cb) continue;
    if (ca >= kInvalid || cb >= kInvalid) return false;
    if (u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

}  // namespace norvane::ubl
