#pragma once
// Windows tests: a registry key of the test's own under HKEY_CURRENT_USER,
// removed with everything below it afterwards, and raw reads and writes of
// values.
#include <windows.h>

#include <optional>
#include <random>
#include <string>

#include "core/windows.h"

namespace norvane::testutil {

struct RegValue {
  DWORD type = REG_NONE;
  std::string bytes;
  // The data as text (UTF-8), for REG_SZ and REG_EXPAND_SZ, without the
  // closing NUL.
  std::string text() const {
    std::wstring w(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return core::narrow(w);
  }
};

// The value `name` ("" for the default value) of HKCU\<key>, or nothing.
inline std::optional<RegValue> readValue(const std::string& key, const std::string& name) {
  std::wstring k = core::widen(key), n = core::widen(name);
  DWORD type = 0, size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  RegValue v{type, std::string(size, '\0')};
  if (::RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, v.bytes.data(),
                     &size) != ERROR_SUCCESS)
    return std::nullopt;
  v.bytes.resize(size);
  return v;
}

// Writes a value of any type under HKCU\<key>, making the key.
inline bool writeValue(const std::string& key, const std::string& name, DWORD type, const std::string& bytes) {
  HKEY h = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, core::widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
    return false;
  std::wstring n = core::widen(name);
  LSTATUS rc = ::RegSetValueExW(h, name.empty() ? nullptr : n.c_str(), 0, type,
                                reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  ::RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

inline std::string wideBytes(const std::string& utf8) {
  std::wstring w = core::widen(utf8);
  return std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t));
}

inline bool keyExists(const std::string& key) {
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, core::widen(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

inline void deleteTree(const std::string& key) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, core::widen(key).c_str());
  ::RegDeleteKeyW(HKEY_CURRENT_USER, core::widen(key).c_str());
}

// HKCU\Software\NorvaneTests\<what>-<random>, made empty, removed at the end.
class TestKey {
 public:
  explicit TestKey(const std::string& what) {
    path_ = "Software\\NorvaneTests\\" + what + "-" + std::to_string(std::random_device()());
    HKEY h = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, core::widen(path_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                      nullptr);
    if (h) ::RegCloseKey(h);
  }
  ~TestKey() { deleteTree(path_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace norvane::testutil
