#pragma once
// The Run value behind autostart.h, with the key it lives under as a
// parameter so that tests can use a key of their own.
//
//   runCommand("C:\\Program Files\\Norvane\\norvane.exe")  // "\"C:\\Program Files\\Norvane\\norvane.exe\""
#include <filesystem>
#include <string>
#include <string_view>

#include "autostart/autostart.h"

namespace norvane::autostart {

// Below HKEY_CURRENT_USER.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kValueName = "Norvane";

// The value's data: the full path, in double quotes when it holds a space.
std::string runCommand(const fs::path& executable);

// The value "Norvane" under HKEY_CURRENT_USER\<runKey>. A value that is not
// text is an error, never a yes or a no.
core::Result<bool> IsEnabledAt(std::string_view runKey);
core::Status SetEnabledAt(std::string_view runKey, bool on, const fs::path& executable);

}  // namespace norvane::autostart
