#pragma once
// Handing files to the desktop: open with the default application, show in
// the file manager. The path is always passed as one argument of a program
// started directly, never through a shell (on Windows: ShellExecuteW with
// the path alone, and Explorer started with a quoted command line).
#include <string>
#include <vector>

#include "core/error.h"

namespace norvane::shell {

// Starts `argv[0]` (looked up in PATH) with `argv` and no shell. Waits a
// moment for an early failure (missing program, refusal); a program still
// running after that counts as started and is reaped in the background.
core::Status spawnDetached(const std::vector<std::string>& argv);

// Opens `path` with the user's default application (xdg-open; on Windows
// the shell's default action, refused for programs and scripts).
core::Status OpenWithDefaultApp(const std::string& path);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1 on
// the session bus; without one, opens the folder that holds it). On Windows
// "explorer /select,PATH".
core::Status RevealInFileManager(const std::string& path);

}  // namespace norvane::shell
