#pragma once
// The Linux file-manager menu behind shellmenu.h.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shellmenu/shellmenu.h"

namespace norvane::shellmenu {

// The files the menu is made of, below the user's data folder.
struct MenuFiles {
  std::vector<std::filesystem::path> paths;
};

// Writes the menu for `executable` below `dataDir`, replacing what is
// there: desktop entries (the "Open with" menu of every file manager), a
// Dolphin service menu and Nautilus scripts.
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
