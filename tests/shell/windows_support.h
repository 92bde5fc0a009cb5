#pragma once
// What the Windows tests of the shell share: a private folder (with a
// Romanian name, so every path in it tests the UTF-8 conversions) and a
// helper program run in a folder of the test's choosing.
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/windows.h"
#include "shell/command_line_windows.h"

namespace norvane::testutil {

class WinTempDir {
 public:
  WinTempDir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / core::pathFromUtf8("norvane-test-Ștefan-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                        std::to_string(::GetTickCount64()) + "-" + std::to_string(i));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
    }
  }
  ~WinTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A helper program's full Windows path (the build names it by its Unix path,
// which Wine finds on drive Z:).
inline std::string programPath(const char* built) {
  return core::pathToUtf8(std::filesystem::absolute(core::pathFromUtf8(built)));
}

// Runs `argv` (UTF-8, the program first) in `cwd`; its exit status, or -1.
inline int runIn(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  std::vector<std::wstring> wide;
  for (const auto& a : argv) wide.push_back(core::widen(a));
  std::wstring line = shell::joinCommandLine(wide);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wide[0].c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    return -1;
  core::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  return ::GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : -1;
}

}  // namespace norvane::testutil
