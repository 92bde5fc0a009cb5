/*
 * Writes and pre-checks JSON text, tolerating bytes that are not UTF-8. jsonText leaves their
 * replacement to the library; appendJSONString escapes valid input by hand and hands the rest to
 * jsonText. jsonDepthWithin and toValidUTF8 scan raw text without parsing it.
 */
#include "core/json.h"

#include "core/strings.h"

namespace norvane::core {

std::string jsonText(const nlohmann::json& j, int indent, bool asciiOnly) {
  return j.dump(indent, ' ', asciiOnly, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::ordered_json& j, int indent, bool asciiOnly) {
  return j.dump(indent, ' ', asciiOnly, nlohmann::ordered_json::error_handler_t::replace);
}

void appendJSONString(std::string& out, std::string_view s, bool asciiOnly) {
  if (!validUTF8(s)) {
    // Rare (text from outside that is not UTF-8): the library's own
    // replacement keeps the two writers' texts the same.
    out += jsonText(nlohmann::json(std::string(s)), -1, asciiOnly);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape16 = [&out](uint32_t u) {
    char b[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
    out.append(b, 6);
  };
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The text is known to be valid by now, so multi-byte sequences can be copied unchanged.
    if (c >= 0x80 && !asciiOnly) {
      ++i;
      continue;
    }
    // Bytes from plain up to i need no escape and go out in one append; each escape then moves
    // plain past itself.
    out.append(s.data() + plain, i - plain);
    if (c >= 0x80) {
      auto [r, n] = decodeRune(s, i);
      auto u = static_cast<uint32_t>(r);
      if (u <= 0xFFFF) {
        escape16(u);
      } else {
        // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits 0x3D
        // give d83d and lower ten bits 0x200 give de00.
        u -= 0x10000;
        escape16(0xD800 + (u >> 10));
        escape16(0xDC00 + (u & 0x3FF));
      }
      i += static_cast<std::size_t>(n);
    } else {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          // DEL gets here because the fast path stops at it; it is escaped only for ASCII output.
          if (c == 0x7F && !asciiOnly) {
            out += static_cast<char>(c);
          } else {
            escape16(c);
          }
      }
      ++i;
    }
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  if (validUTF8(s)) return std::string(s);
  std::string out;
  // U+FFFD takes three bytes, so replacing a single byte lengthens the text; the spare room covers
  // a few.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0)
      appendRune(out, 0xFFFD);
    else
      out.append(s, i, static_cast<size_t>(n));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace norvane::core
