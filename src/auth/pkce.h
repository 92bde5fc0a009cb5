#pragma once
// The proof key of an authorisation-code sign-in (RFC 7636, method S256) and
// the state that ties a redirect to the attempt that asked for it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace norvane::auth {

// 32 random bytes as Base64url without padding (43 characters).
core::Result<std::string> newCodeVerifier();
// Base64url (no padding) of the SHA-256 of the verifier's text.
std::string codeChallenge(std::string_view verifier);
// 16 random bytes as 32 lower-case hexadecimal digits.
core::Result<std::string> newState();

std::string base64URL(std::string_view bytes);
// Form encoding of one value (application/x-www-form-urlencoded).
std::string formEscape(std::string_view s);
// "a=1&b=x+y" with keys sorted.
std::string formEncode(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace norvane::auth
