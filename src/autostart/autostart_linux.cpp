/*
 * Turns the autostart entry on by writing a desktop file and off by deleting it. The file's
 * presence alone is the state, so IsEnabled never opens it.
 */
#include "autostart/autostart_linux.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"

namespace norvane::autostart {

fs::path EntryPath(const fs::path& configDir) {
  return configDir / "autostart" / "norvane.desktop";
}

std::string entryText(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Norvane\n"
      "Comment=Arhiva SPV ANAF\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quoteExecArg(executable.string()));
}

core::Result<bool> IsEnabled(const fs::path& configDir) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link still counts as an
  // entry, just as unlink would remove it.
  auto st = fs::symlink_status(EntryPath(configDir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return core::failf("stat {}: {}", EntryPath(configDir).string(), ec.message());
  }
  return fs::exists(st);
}

core::Status SetEnabled(const fs::path& configDir, bool on, const fs::path& executable) {
  fs::path entry = EntryPath(configDir);
  if (!on) {
    // An entry that is already absent gives ENOENT, which is the wanted end state.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
      return core::failf("remove {}: {}", entry.string(), std::strerror(errno));
    return {};
  }
  // Checked only when switching on; removal does not need the path.
  if (executable.empty()) return core::failf("executable path unknown");
  if (auto s = core::makeDirs(entry.parent_path(), fs::perms(0755)); !s) return s;
  return core::writeFileAtomic(entry, entryText(executable), fs::perms(0644), ".norvane.desktop-*");
}

}  // namespace norvane::autostart
