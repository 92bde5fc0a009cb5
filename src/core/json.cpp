#include "core/json.h"

#include "core/strings.h"

namespace norvane::core {

std::string jsonText(const nlohmann::json& j, int indent, bool asciiOnly) {
  return j.dump(indent, ' ', asciiOnly, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::ordered_json& j, int indent, bool asciiOnly) {
  return j.dump(indent, ' ', asciiOnly, nlohmann::ordered_json::error_handler_t::replace);
}

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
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
