#pragma once
// Starting with the user session: an XDG autostart entry,
// <config>/autostart/norvane.desktop, whose Exec runs this executable.
// The entry is written whole through a temporary file and removed in one
// step, so a session starting meanwhile never reads half an entry.
#include <filesystem>
#include <string>

#include "core/error.h"
#include "shellmenu/shellmenu.h"

namespace norvane::autostart {

namespace fs = std::filesystem;

// <configDir>/autostart/norvane.desktop
fs::path EntryPath(const fs::path& configDir);

// Whether the entry exists (its Exec is not compared with the executable).
core::Result<bool> IsEnabled(const fs::path& configDir);

// Writes the entry for `executable` (replacing an earlier one), or removes
// it; removing an absent entry is no error.
core::Status SetEnabled(const fs::path& configDir, bool on, const fs::path& executable);

// The entry's text for `executable`.
std::string entryText(const fs::path& executable);

// The entry's Exec argument is quoted as the file-manager entries quote it.
using shellmenu::quoteExecArg;

}  // namespace norvane::autostart
