#pragma once
// What the renderer's private folder needs of the system.
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace norvane::pdfexport::platform {

long currentProcessId();
// True when no process `pid` runs any more (its folders may go).
bool processGone(long pid);
// True when `dir` is a real folder (not a link) of this user.
bool ownFolder(const std::filesystem::path& dir);
// Creates `dir`; false (no error) when the name is taken.
core::Result<bool> createFolderNew(const std::filesystem::path& dir);
// Writes a new file only this user can read.
core::Status writePrivateFile(const std::filesystem::path& p, std::string_view data, std::filesystem::perms perms);

}  // namespace norvane::pdfexport::platform
