/*
 * Turns autostart on and off through one text value in a registry key of the current user.
 * IsEnabled and SetEnabled pass the real Run key to the versions that take a key. Each call opens
 * the key with just the right it needs, and the handle closes itself on every return path.
 */
#include "autostart/autostart_windows.h"

#include <memory>
#include <type_traits>

#include "core/paths.h"
#include "core/windows.h"

namespace norvane::autostart {

namespace {

struct KeyCloser {
  void operator()(HKEY k) const { ::RegCloseKey(k); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The key is opened and not created, so a missing key is an error for the caller, unlike a missing
// value.
core::Result<UniqueKey> openRunKey(std::string_view runKey, REGSAM access) {
  HKEY k = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, core::widen(runKey).c_str(), 0, access, &k);
  if (rc != ERROR_SUCCESS) return core::fail(core::windowsError(fmt::format("open HKCU\\{}", runKey), rc));
  return UniqueKey(k);
}

// Names a type for the error message in IsEnabledAt. The two text types have no case because that
// caller accepts them beforehand.
std::string typeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return fmt::format("type {}", type);
  }
}

}  // namespace

// Without quotes, a path with a space could be split at it when the command line is read.
// "C:/Apps/norvane.exe" becomes "C:\Apps\norvane.exe" and stays unquoted.
std::string runCommand(const fs::path& executable) {
  std::string path = core::pathToUtf8(executable.lexically_normal().make_preferred());
  if (path.find(' ') == std::string::npos) return path;
  return "\"" + path + "\"";
}

core::Result<bool> IsEnabledAt(std::string_view runKey) {
  ASSIGN_OR_RETURN(UniqueKey key, openRunKey(runKey, KEY_QUERY_VALUE));
  DWORD type = REG_NONE;
  // With null data and size pointers the call returns only the type, so no buffer is needed.
  LSTATUS rc = ::RegQueryValueExW(key.get(), core::widen(kValueName).c_str(), nullptr, &type, nullptr, nullptr);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return core::fail(core::windowsError(fmt::format("read value {}", kValueName), rc));
  // The session starts what a text value names (expanded or not); anything
  // else is someone else's value, left as it is and reported.
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return core::failf("read value {}: {} instead of text", kValueName, typeName(type));
  return true;
}

core::Status SetEnabledAt(std::string_view runKey, bool on, const fs::path& executable) {
  // Refused before the key is opened; switching off works without a path.
  if (on && executable.empty()) return core::failf("executable path unknown");
  // KEY_SET_VALUE covers both writing and deleting a value.
  ASSIGN_OR_RETURN(UniqueKey key, openRunKey(runKey, KEY_SET_VALUE));
  std::wstring name = core::widen(kValueName);
  if (!on) {
    LSTATUS rc = ::RegDeleteValueW(key.get(), name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return core::fail(core::windowsError(fmt::format("delete value {}", kValueName), rc));
    return {};
  }
  std::wstring data = core::widen(runCommand(executable));
  // The size is in bytes and includes the terminating null: a text of 10 characters passes (10 +
  // 1) * 2 = 22.
  LSTATUS rc = ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return core::fail(core::windowsError(fmt::format("set value {}", kValueName), rc));
  return {};
}

core::Result<bool> IsEnabled(const fs::path&) {
  return IsEnabledAt(kRunKey);
}

core::Status SetEnabled(const fs::path&, bool on, const fs::path& executable) {
  return SetEnabledAt(kRunKey, on, executable);
}

}  // namespace norvane::autostart
