#pragma once
// Starting with the user session. On Linux: an XDG autostart entry,
// <config>/autostart/norvane.desktop, whose Exec runs this executable
// (autostart_linux.h). On Windows: the text value "Norvane" of the current
// user's Run key, the executable's full path, quoted when it holds a space
// (autostart_windows.h).
#include <filesystem>

#include "core/error.h"

namespace norvane::autostart {

namespace fs = std::filesystem;

// Whether the entry exists (its command is not compared with the
// executable). `configDir` is the user's configuration folder (Linux only).
core::Result<bool> IsEnabled(const fs::path& configDir);

// Writes the entry for `executable` (replacing an earlier one), or removes
// it; removing an absent entry is no error.
core::Status SetEnabled(const fs::path& configDir, bool on, const fs::path& executable);

}  // namespace norvane::autostart
