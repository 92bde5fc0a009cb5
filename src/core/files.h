#pragma once
// File-system helpers: whole-file writes through a temporary file and a
// rename, owner-only folders and files, whole-file reads.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane::core {

namespace fs = std::filesystem;

// Writes `data` to a temporary file in the target's folder, flushes it, and
// renames it over `path`. `mode` is applied to the new file. On failure the
// old file is untouched and no temporary file is left behind.
Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644),
                       std::string_view tempPattern = ".tmp-*");

// Like writeFileAtomic, but never replaces a file: when `path` is taken the
// result is false and nothing is left behind.
Result<bool> writeFileNew(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644),
                          std::string_view tempPattern = ".tmp-*");
// The same for a file made of `pieces`, one after another.
Result<bool> writeFileNew(const fs::path& path, std::span<const std::string_view> pieces,
                          fs::perms mode = fs::perms(0644), std::string_view tempPattern = ".tmp-*");

// Removes the temporary files of the writers above (names of `tempPattern`)
// that a killed process left in `dir`; files still being written are kept.
void removeStaleTemps(const fs::path& dir, std::string_view tempPattern);

// A whole regular file of at most `maxBytes`. Anything else (a FIFO, a
// device, a folder) fails without reading, as does a larger file.
Result<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes);

// Creates the folder and its parents; the last component gets `mode`
// (0700 for owner-only) when it is created.
Status makeDirs(const fs::path& dir, fs::perms mode = fs::perms(0755));

Result<std::string> readFile(const fs::path& path);

// The per-user folders.
struct UserDirs {
  fs::path home;
  fs::path config;  // ~/.config by default
  fs::path data;    // ~/.local/share by default
};
// The folders from the values of HOME, XDG_CONFIG_HOME and XDG_DATA_HOME
// (empty when unset): an empty home is the password database's; an empty or
// relative XDG folder falls back to its default under home.
//   userDirs("/home/a", "", "rel") gives {/home/a, /home/a/.config, /home/a/.local/share}
UserDirs userDirs(std::string_view home, std::string_view xdgConfig, std::string_view xdgData);
// The running executable's path.
fs::path executablePath();

}  // namespace norvane::core
