/*
 * Writes the Explorer sub-menu as registry keys for the current user. Register locates the running
 * executable and calls RegisterUnder, which walks the menuKeys table, creates each menu key with
 * its label, icon and sub-menu marker, and has writeVerb add the verbs beneath it. Text is UTF-8
 * until createKey and setText widen it for the registry calls, and UniqueKey closes each handle on
 * every return path.
 */
#include "shellmenu/shellmenu_windows.h"

#include <memory>
#include <type_traits>

#include "core/files.h"
#include "core/paths.h"
#include "core/windows.h"

namespace norvane::shellmenu {

namespace fs = std::filesystem;

namespace {

// unique_ptr skips its deleter for a null handle, so RegCloseKey sees only keys that were opened.
struct KeyCloser {
  void operator()(HKEY k) const { ::RegCloseKey(k); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

constexpr MenuVerb kConvert{"efactura_convert", "eFactura convert", FlagConvert};
constexpr MenuVerb kPDF{"efactura_pdf", "Generează PDF", FlagPDF};

// Opens the key at `path` below HKEY_CURRENT_USER, made with its parents
// when missing; `what` names the step in the error.
core::Result<UniqueKey> createKey(const std::string& path, std::string_view what) {
  HKEY k = nullptr;
  // KEY_SET_VALUE is enough because a handle is used only to set values; deeper keys are opened by
  // their full path, not through their parent's handle.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, core::widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return core::fail(core::windowsError(what, rc));
  return UniqueKey(k);
}

// A text value; an empty `name` is the key's default value.
core::Status setText(HKEY key, std::string_view name, std::string_view value, std::string_view what) {
  std::wstring n = core::widen(name), v = core::widen(value);
  // The size is in bytes and includes the terminating zero: "zarn" takes (4 + 1) * 2 = 10, an
  // empty text 2.
  LSTATUS rc = ::RegSetValueExW(key, name.empty() ? nullptr : n.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>((v.size() + 1) * 2));
  if (rc != ERROR_SUCCESS) return core::fail(core::windowsError(what, rc));
  return {};
}

core::Status writeVerb(const std::string& menuPath, const MenuVerb& verb, const std::string& exe,
                       const fs::path& executable) {
  // For the PDF verb on folders this gives
  // Software\Classes\Directory\shell\zarn\shell\efactura_pdf, whose "command" subkey holds the
  // command line as its default value.
  std::string verbPath = fmt::format("{}\\shell\\{}", menuPath, verb.key);
  ASSIGN_OR_RETURN(UniqueKey key, createKey(verbPath, fmt::format("create verb key {}", verbPath)));
  RETURN_IF_ERROR(setText(key.get(), "MUIVerb", verb.label, "set verb label"));
  RETURN_IF_ERROR(setText(key.get(), "Icon", exe, "set verb icon"));
  ASSIGN_OR_RETURN(UniqueKey command, createKey(verbPath + "\\command", "create command key"));
  return setText(command.get(), "", commandText(executable, verb.flag), "set command");
}

}  // namespace

const std::vector<MenuKey>& menuKeys() {
  // The views in the table point at string literals and constants, so they stay valid as long as
  // the program runs.
  static const std::vector<MenuKey> keys = {
      {"Directory\\shell\\zarn", {kConvert, kPDF}},
      {"Directory\\Background\\shell\\zarn", {kConvert, kPDF}},
      {"SystemFileAssociations\\.xml\\shell\\zarn", {kPDF}},
      {"SystemFileAssociations\\.zip\\shell\\zarn", {kPDF}},
  };
  return keys;
}

std::string commandText(const fs::path& executable, std::string_view flag) {
  // The quotes keep paths with spaces together as one argument each.
  return fmt::format("\"{}\" {} \"%V\"", core::pathToUtf8(executable), flag);
}

core::Status RegisterUnder(std::string_view classesKey, const fs::path& executable) {
  std::string exe = core::pathToUtf8(executable);
  for (const MenuKey& menu : menuKeys()) {
    std::string path = fmt::format("{}\\{}", classesKey, menu.path);
    ASSIGN_OR_RETURN(UniqueKey key, createKey(path, fmt::format("create menu key {}", path)));
    RETURN_IF_ERROR(setText(key.get(), "MUIVerb", "zarn", "set menu label"));
    RETURN_IF_ERROR(setText(key.get(), "Icon", exe, "set menu icon"));
    // An empty list marks a sub-menu whose items are the keys under "shell".
    RETURN_IF_ERROR(setText(key.get(), "SubCommands", "", "set submenu marker"));
    // The verbs go below the menu's own "shell" key, so `path` must be the full path including the
    // classes key.
    for (const MenuVerb& verb : menu.verbs) RETURN_IF_ERROR(writeVerb(path, verb, exe, executable));
  }
  return {};
}

core::Status Register(const fs::path&) {
  fs::path exe = core::executablePath();
  std::error_code ec;
  if (exe.empty() || !fs::exists(exe, ec)) return core::failf("locate executable: not found");
  return RegisterUnder(kClassesKey, exe);
}

}  // namespace norvane::shellmenu
