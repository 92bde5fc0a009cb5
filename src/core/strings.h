#pragma once
// Text helpers shared by every package.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::core {

// A duration in the compact hours-minutes-seconds form: "1h0m0s", "1m30s", "10s", "1.5s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// A text in double quotes with Go-style escapes (the "%q" form).
std::string quote(std::string_view s);

// Leading and trailing ASCII white space removed.
std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool validUTF8(std::string_view s);

// One UTF-8 sequence at s[i]: its code point and length, or -1 and 1 for a
// byte that starts no valid sequence (overlong forms, surrogates and values
// past U+10FFFF are not valid).
std::pair<int32_t, int> decodeRune(std::string_view s, size_t i);
// Code point c appended as UTF-8.
void appendRune(std::string& out, char32_t c);
// Unicode white space (the White_Space property).
bool isUnicodeSpace(char32_t c);
// Leading and trailing Unicode white space removed.
std::string_view trimUnicodeSpace(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string hexLower(std::string_view bytes);

}  // namespace norvane::core
