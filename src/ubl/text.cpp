#include "ubl/text.h"

#include <cstdint>

#include <unicode/uchar.h>

namespace norvane::ubl {

namespace {

constexpr uint32_t kInvalid = 0x110000;  // + the byte: never equals a code point

// Decodes one code point at s[i] and advances i; an invalid sequence yields
// kInvalid + its first byte and advances by one byte.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid + c;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return kInvalid + c;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + static_cast<size_t>(k));
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kInvalid + c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid + c;
  }
  i += static_cast<size_t>(len);
  return cp;
}

bool isSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!isSpace(nextCodePoint(s, next))) break;
    begin = next;
  }
  s.remove_prefix(begin);
  // From the end: step back over one code point at a time.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    uint32_t cp = nextCodePoint(s, next);
    if (next != end || !isSpace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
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
