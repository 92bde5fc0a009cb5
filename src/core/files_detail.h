#pragma once
// What the platform halves of core/files.cpp share.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane::core::detail {

// A temporary file's name around its random part: ".tmp-*" is {".tmp-", ""}.
struct TempName {
  std::string prefix, suffix;
};
TempName splitTempPattern(std::string_view tempPattern);

// Six characters as mkstemp would choose them, for a name only proposed:
// taking a taken one fails, and the caller draws again.
std::string randomTempChars();

// The data is written to a temporary file and synced, then put in place:
// over an existing file, or (noReplace) only where no file is, with false
// for a taken name. On failure nothing is left behind.
Result<bool> writeThroughTemp(const std::filesystem::path& path, std::span<const std::string_view> data,
                              std::filesystem::perms mode, std::string_view tempPattern, bool noReplace);

}  // namespace norvane::core::detail
