/*
 * Text helpers that work on UTF-8 held in plain byte strings: duration formatting, validation,
 * trimming, quoting, ASCII case changes, splitting and hex. The functions keep no state between
 * calls. Decoding is centred on decodeRune, which validUTF8, trimUnicodeSpace and quote step
 * through the text with; it marks malformed input with a negative code point, and each caller
 * decides what that means. The two trimming functions return views into the caller's text, which
 * must outlive them, while the formatting and converting functions build new strings.
 */
#include "core/strings.h"

#include <cstring>

#include <fmt/format.h>

namespace norvane::core {

namespace {

// Writes v with `prec` decimal digits (v < 10^prec units), trailing zeros and
// a trailing point dropped.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t whole = v;
  std::string frac;
  bool printing = false;
  // Digits come off the low end and go to the front of frac; zeros are skipped until the first
  // nonzero digit, which drops the trailing ones. With v = 1500 and prec = 3 the digits are 0, 0,
  // 5, leaving frac "5" and whole 1, so "1.5" is appended.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(whole % 10);
    printing = printing || digit != 0;
    if (printing) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    whole /= 10;
  }
  out += std::to_string(whole);
  if (!frac.empty()) out += "." + frac;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding one before negating keeps the smallest int64_t from overflowing, as its magnitude
  // doesn't fit in the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below a second: the largest unit that keeps a leading digit.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      appendFrac(out, u, 3);
      out += "µs";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
  } else {
    // For 3,661,500,000,000 ns the remainder is 1.5 s and mins is 61, which gives "1h1m1.5s". Once
    // hours are printed, zero minutes and seconds are too: one hour is "1h0m0s".
    uint64_t secsNs = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    std::string secs;
    appendFrac(secs, secsNs, 9);
    if (mins == 0) {
      out = secs + "s";
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      if (hours) out += std::to_string(hours) + "h";
      out += std::to_string(mins) + "m" + secs + "s";
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Decides which characters quote copies unchanged; controls, invisible formatting characters,
// private use and noncharacters such as U+FFFE get an escape.
bool printableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

}  // namespace

bool validUTF8(std::string_view s) {
  // Documents are mostly ASCII: skip it eight bytes at a time and decode
  // only the multi-byte sequences.
  const size_t size = s.size();
  size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask picks the top bit of each byte, so zero means eight ASCII bytes, whatever the
      // byte order of the machine.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

// Returns the code point and its length in bytes, or {-1, 1} for malformed input, so that a caller
// can step over one byte and go on. The index must be below s.size(), since the first byte is read
// unchecked. The bytes E2 82 AC start with cp = 2, then become 0x82 and 0x20AC, giving {0x20AC,
// 3}.
std::pair<int32_t, int> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int len;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else
    return {-1, 1};
  if (i + len > s.size()) return {-1, 1};
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum for each length refuses overlong forms: C0 80 would decode to 0, below 0x80.
  // Surrogates and values past the end of Unicode are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// The reverse of decodeRune for valid code points: 0x20AC becomes E2 82 AC.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops before U+200B, so a zero-width space isn't trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = decodeRune(s, begin);
    if (r < 0 || !isUnicodeSpace(static_cast<char32_t>(r))) break;
    begin += static_cast<size_t>(n);
  }
  s.remove_prefix(begin);
  // From the end: step back to the start of the last character.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = decodeRune(s, start);
    // The decoded character must end exactly at end. A space followed by a stray 0x80 decodes as
    // one byte out of two, so trimming stops there and keeps both.
    if (r < 0 || start + static_cast<size_t>(n) != end || !isUnicodeSpace(static_cast<char32_t>(r))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      // A malformed byte is escaped alone and decoding resumes at the next one, so the valid text
      // after it stays readable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z change; the bytes of multi-byte UTF-8 characters are all 0x80 or above and pass
// through intact.
std::string toLowerASCII(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string toUpperASCII(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" yields "a", "" and
// "b", and empty text yields a single empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string hexLower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string o;
  o.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps the table index between 0 and 15; a negative char would
  // shift to a negative index.
  for (unsigned char c : bytes) {
    o.push_back(digits[c >> 4]);
    o.push_back(digits[c & 15]);
  }
  return o;
}

}  // namespace norvane::core
