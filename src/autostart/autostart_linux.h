#pragma once
// The XDG autostart entry behind autostart.h. It is written whole through a
// temporary file and removed in one step, so a session starting meanwhile
// never reads half an entry.
#include <filesystem>
#include <string>

#include "autostart/autostart.h"
#include "shellmenu/shellmenu_linux.h"

namespace norvane::autostart {

// <configDir>/autostart/norvane.desktop
fs::path EntryPath(const fs::path& configDir);

// The entry's text for `executable`.
std::string entryText(const fs::path& executable);

// The entry's Exec argument is quoted as the file-manager entries quote it.
using shellmenu::quoteExecArg;

}  // namespace norvane::autostart
