#pragma once
// The steps of a self-update that differ between platforms: where the
// manifest lists this platform's build, the file the download lands in, the
// swap of the executable, and the restarted process's environment.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace norvane::updater {

namespace fs = std::filesystem;

// The manifest's key for this platform's build: "windows" or "linux".
std::string_view manifestEntry();

// A new, empty file in `dir` (beside the executable, so that the swap stays
// on one volume).
core::Result<fs::path> createFileBeside(const fs::path& dir);

// Flushes a written file to the disk before it replaces anything.
core::Status flushToDisk(const fs::path& file);

// Puts `fresh` in place of `exe`. On POSIX one rename does it, the running
// process keeping its own copy. On Windows the running executable cannot be
// replaced or deleted, but it can be renamed: it is moved aside, the new one
// moved in, and moved back when that fails. The errors are worded for the
// user: "update failed (rolled back): ..." or "update failed and rollback
// also failed: ...".
core::Status swapExecutable(const fs::path& fresh, const fs::path& exe);

// This process's id and its environment ("NAME=value", UTF-8), for the
// restarted process.
int currentProcessId();
std::vector<std::string> environmentEntries();

}  // namespace norvane::updater
