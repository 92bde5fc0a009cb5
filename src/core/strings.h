#pragma once
// Text helpers shared by every package.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::core {

// A duration as Go prints it: "1h0m0s", "1m30s", "10s", "1.5s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// A text in double quotes with Go-style escapes (the "%q" form).
std::string quote(std::string_view s);

// Leading and trailing ASCII white space removed.
std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool validUTF8(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string hexLower(std::string_view bytes);

}  // namespace norvane::core
