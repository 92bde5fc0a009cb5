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

// The files the menu is made of, below the user's data folder.
struct MenuFiles {
  std::vector<std::filesystem::path> paths;
};

// Writes the menu for the running executable, replacing what is there:
// desktop entries (the "Open with" menu of every file manager), a Dolphin
// service menu and Nautilus scripts. Called at every start so that a moved
// executable is found again. `userDataDir` is the per-user data folder.
core::Status Register(const std::filesystem::path& userDataDir);
// Same, for a given executable and data folder (tests, packaging).
core::Result<MenuFiles> RegisterAt(const std::filesystem::path& dataDir, const std::filesystem::path& executable);

// One Exec argument, quoted as desktop entries require: in double quotes,
// with `"`, `` ` ``, `$` and `\` escaped, "%" doubled so it is never a field
// code, and the string-value escapes for backslash and control characters
// applied on top.
std::string quoteExecArg(std::string_view s);
// The Exec= value that runs `executable` with `flag` and the selected path:
// each part quoted as desktop entries require, so the path is one argument
// that nothing interprets.
std::string desktopExec(const std::filesystem::path& executable, std::string_view flag, std::string_view fieldCode);
// A text in single quotes for a POSIX shell.
std::string shellQuote(std::string_view s);

}  // namespace norvane::shellmenu
