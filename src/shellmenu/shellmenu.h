#pragma once
// The file-manager menu "zarn" with "eFactura convert" (folders) and
// "Generează PDF" (folders, XML and ZIP files), and the conversion requests
// those entries start the program with.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace norvane::shellmenu {

// A conversion the user asked for from the file manager or the command line.
struct ConvertRequest {
  std::string Target;  // a file or folder
  std::string Action;  // "saga" or "pdf"
  bool operator==(const ConvertRequest&) const = default;
};
void to_json(nlohmann::json& j, const ConvertRequest& r);

inline constexpr std::string_view FlagConvert = "--efactura-convert";
inline constexpr std::string_view FlagPDF = "--efactura-pdf";

// White space removed at both ends, then double quotes at both ends.
std::string cleanTarget(std::string_view s);

// The first "--efactura-convert PATH", "--efactura-pdf PATH" or FLAG=PATH in
// the arguments (without the program path); a flag with nothing after it is
// ignored.
std::optional<ConvertRequest> convertRequestFromArgs(const std::vector<std::string>& args);

// Writes the menu for the running executable, replacing what is there;
// called at every start so that a moved executable is found again.
// Linux: desktop entries, a Dolphin service menu and Nautilus scripts below
// `userDataDir`, the per-user data folder (shellmenu_linux.h).
// Windows: the Explorer keys under HKEY_CURRENT_USER\Software\Classes
// (shellmenu_windows.h); `userDataDir` is not used.
core::Status Register(const std::filesystem::path& userDataDir);

}  // namespace norvane::shellmenu
