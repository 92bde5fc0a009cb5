/*
 * Makes the random and derived strings of a sign-in and encodes form bodies. The verifier and the
 * state both draw on randomBytes and pass its failure on, so no caller gets a value without
 * randomness behind it; the challenge is computed from the finished verifier text.
 */
#include "auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/strings.h"

namespace norvane::auth {

namespace {

core::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return core::failf("system random source unavailable");
  return out;
}

}  // namespace

// Turns each three bytes into four characters of six bits each. One byte left over gives two
// characters and two give three, with the missing low bits as zero: "f" (0x66) becomes 0x660000,
// indexes 25 and 32, so "Zg".
std::string base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups: 32 bytes reserve 44 characters, of which 43 are written.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

core::Result<std::string> newCodeVerifier() {
  auto b = randomBytes(32);
  if (!b) return std::unexpected(b.error());
  return base64URL(*b);
}

std::string codeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

core::Result<std::string> newState() {
  auto b = randomBytes(16);
  if (!b) return std::unexpected(b.error());
  return core::hexLower(*b);
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus sign falls to the branch below and becomes "%2B", so it stays distinct from
      // a space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> fields) {
  // Stable, so fields with the same key keep the order they were given in.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    // Even a pair with empty key and value appends "=", so out is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    out += formEscape(k);
    out += '=';
    out += formEscape(v);
  }
  return out;
}

}  // namespace norvane::auth
