#include <windows.h>

#include "core/unicode_case.h"
#include "core/unicode_case_rune.h"

namespace norvane::core {

namespace {

// One character through LCMapStringEx with the invariant locale's
// linguistic casing (no Turkish dotless i); a character the tables leave
// alone, or one that maps to more than one, stays as it is.
char32_t mapRune(char32_t c, DWORD flags) {
  if (c < 0x80) {
    if (flags & LCMAP_UPPERCASE) return c >= 'a' && c <= 'z' ? c - 32 : c;
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  wchar_t in[2];
  int n = 1;
  if (c >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[4];
  int m = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags | LCMAP_LINGUISTIC_CASING, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((char32_t(out[0]) - 0xD800) << 10) + (char32_t(out[1]) - 0xDC00);
  return c;
}

}  // namespace

char32_t upperRune(char32_t c) {
  return mapRune(c, LCMAP_UPPERCASE);
}

char32_t lowerRune(char32_t c) {
  return mapRune(c, LCMAP_LOWERCASE);
}

char32_t foldRune(char32_t c) {
  return lowerRune(upperRune(c));
}

}  // namespace norvane::core
