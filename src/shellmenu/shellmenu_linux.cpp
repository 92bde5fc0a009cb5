/*
 * Renders desktop entries, service menus and shell scripts that start the executable with a flag
 * and a path, and stores them below the user's data folder. Register locates the running
 * executable and RegisterAt builds every file's text before writeIfChanged stores them one by one.
 * Quoting depends on the reader: desktopExec for Exec lines, desktopValue for other desktop
 * values, shellQuote for scripts.
 */
#include "shellmenu/shellmenu_linux.h"

#include <fmt/format.h>

#include "core/files.h"

namespace norvane::shellmenu {

namespace fs = std::filesystem;

namespace {

// A value on one line of a desktop file.
std::string desktopValue(std::string_view s) {
  // A raw line break would end the value and turn its remainder into a line of its own.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Verb {
  const char* key;
  const char* label;
  std::string_view flag;
};
constexpr Verb kConvert{"efactura_convert", "eFactura convert", FlagConvert};
constexpr Verb kPDF{"efactura_pdf", "Generează PDF", FlagPDF};

constexpr const char* kFolderTypes = "inode/directory;";
constexpr const char* kPDFTypes = "inode/directory;application/xml;text/xml;application/zip;";
// Folders are left out because the folder service menu already offers kPDF; listing them here
// would show it there twice.
constexpr const char* kFileTypes = "application/xml;text/xml;application/zip;";

// TryExec names a file, not a command line, so it takes only the value escapes, while Exec needs
// argument quoting as well.
std::string openWithEntry(const Verb& v, const char* types, const fs::path& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=zarn: {}\n"
      "Comment=Norvane\n"
      "Exec={}\n"
      "TryExec={}\n"
      "MimeType={}\n"
      "NoDisplay=true\n"
      "Terminal=false\n",
      v.label, desktopExec(exe, v.flag, "%f"), desktopValue(exe.string()), types);
}

std::string serviceMenu(const std::vector<Verb>& verbs, const char* types, const fs::path& exe) {
  std::string actions;
  // Every key listed in Actions needs a group of the same name below: "efactura_pdf;" here goes
  // with "[Desktop Action efactura_pdf]".
  for (const auto& v : verbs) actions += fmt::format("{};", v.key);
  std::string out = fmt::format(
      "[Desktop Entry]\n"
      "Type=Service\n"
      "ServiceTypes=KonqPopupMenu/Plugin\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "MimeType={}\n"
      "X-KDE-Submenu=zarn\n"
      "Actions={}\n",
      types, actions);
  for (const auto& v : verbs)
    out += fmt::format("\n[Desktop Action {}]\nName={}\nExec={}\n", v.key, v.label, desktopExec(exe, v.flag, "%f"));
  return out;
}

// Nautilus runs a script with the selected items as arguments and the open
// folder as its working folder; with nothing selected, the folder itself.
std::string nautilusScript(const Verb& v, const fs::path& exe) {
  return fmt::format(
      "#!/bin/sh\n"
      "# Written by Norvane at every start; changes are replaced.\n"
      "if [ \"$#\" -gt 0 ]; then target=$1; else target=$(pwd); fi\n"
      "exec {} {} \"$target\"\n",
      shellQuote(exe.string()), v.flag);
}

core::Status writeIfChanged(const fs::path& path, const std::string& content, fs::perms mode) {
  if (auto st = core::makeDirs(path.parent_path()); !st)
    return core::fail(core::wrapf(st.error(), "create menu folder {}", path.parent_path().string()));
  auto old = core::readFile(path);
  std::error_code ec;
  // The mode counts too: equal content with other permission bits is written again. An unreadable
  // old file counts as changed, and a failed status yields bits that match neither 0644 nor 0755.
  if (old && *old == content && (fs::status(path, ec).permissions() & fs::perms::all) == mode) return {};
  if (auto st = core::writeFileAtomic(path, content, mode); !st)
    return core::fail(core::wrapf(st.error(), "write menu entry {}", path.string()));
  return {};
}

}  // namespace

std::string quoteExecArg(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    // Two layers of escaping add up: $ becomes \$ here and \\$ after desktopValue, and one
    // backslash ends up as four. The argument layer must come first, as a reader undoes the value
    // escapes before it splits the command.
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%')
      q += "%%";
    else
      q += c;
  }
  q += '"';
  return desktopValue(q);
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string desktopExec(const fs::path& executable, std::string_view flag, std::string_view fieldCode) {
  return fmt::format("{} {} {}", quoteExecArg(executable.string()), flag, fieldCode);
}

core::Result<MenuFiles> RegisterAt(const fs::path& dataDir, const fs::path& exe) {
  MenuFiles files;
  const fs::perms plain = fs::perms(0644), runnable = fs::perms(0755);
  struct File {
    fs::path path;
    std::string content;
    fs::perms mode;
  };
  const std::vector<File> all = {
      {dataDir / "applications" / "norvane-efactura-convert.desktop", openWithEntry(kConvert, kFolderTypes, exe),
       plain},
      {dataDir / "applications" / "norvane-efactura-pdf.desktop", openWithEntry(kPDF, kPDFTypes, exe), plain},
      // Dolphin wants service menus outside the system folders to be executable.
      {dataDir / "kio" / "servicemenus" / "norvane-efactura-folders.desktop",
       serviceMenu({kConvert, kPDF}, kFolderTypes, exe), runnable},
      {dataDir / "kio" / "servicemenus" / "norvane-efactura-files.desktop", serviceMenu({kPDF}, kFileTypes, exe),
       runnable},
      {dataDir / "nautilus" / "scripts" / "zarn" / kConvert.label, nautilusScript(kConvert, exe), runnable},
      {dataDir / "nautilus" / "scripts" / "zarn" / kPDF.label, nautilusScript(kPDF, exe), runnable},
  };
  // The first failure ends the loop; files written before it stay in place.
  for (const auto& f : all) {
    if (auto st = writeIfChanged(f.path, f.content, f.mode); !st) return core::fail(st.error());
    files.paths.push_back(f.path);
  }
  return files;
}

core::Status Register(const fs::path& userDataDir) {
  std::error_code ec;
  fs::path exe = core::executablePath();
  if (exe.empty() || !fs::exists(exe, ec)) return core::failf("locate executable: not found");
  auto r = RegisterAt(userDataDir, exe);
  if (!r) return core::fail(r.error());
  return {};
}

}  // namespace norvane::shellmenu
