/*
 * Opens a path with the shell's default action, shows it selected in Explorer, or starts a program
 * from an argument list. The two path functions first resolve their input to an existing absolute
 * path; opening then turns away files whose extension marks them as programs before it reaches
 * shellOpen. Revealing and spawnDetached both build a command line and end in startDetached, which
 * reports only whether the process could be created and does not wait for it.
 */
#include "shell/desktop.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/paths.h"
#include "core/strings.h"
#include "core/windows.h"
#include "shell/command_line_windows.h"
#include "shell/desktop_windows.h"

// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

namespace norvane::shell {

namespace fs = std::filesystem;

namespace {

// Input is UTF-8 and is resolved against the current folder: with C:\w current, "docs\..\a.txt"
// becomes C:\w\a.txt.
core::Result<fs::path> existingAbsolute(const std::string& path) {
  if (path.empty()) return core::failf("no path given");
  std::error_code ec;
  fs::path p = fs::absolute(core::pathFromUtf8(path), ec);
  if (ec) return core::failf("resolve {}: {}", path, ec.message());
  if (!fs::exists(p, ec)) return core::failf("{} does not exist", core::pathToUtf8(p));
  return p.lexically_normal();
}

// Full path of a program in the Windows folder.
std::wstring windowsProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return name;
  return std::wstring(dir, n) + L"\\" + name;
}

}  // namespace

bool runsAsProgram(const fs::path& path) {
  // What the shell's default action would run rather than open: programs,
  // scripts, installers, links and the like.
  static constexpr std::array<std::string_view, 30> kinds = {".exe",
                                                             ".com",
                                                             ".bat",
                                                             ".cmd",
                                                             ".scr",
                                                             ".pif",
                                                             ".lnk",
                                                             ".url",
                                                             ".vbs",
                                                             ".vbe",
                                                             ".js",
                                                             ".jse",
                                                             ".wsf",
                                                             ".wsh",
                                                             ".ps1",
                                                             ".psm1",
                                                             ".msi",
                                                             ".msp",
                                                             ".hta",
                                                             ".cpl",
                                                             ".reg",
                                                             ".msc",
                                                             ".jar",
                                                             ".appref-ms",
                                                             ".application",
                                                             ".gadget",
                                                             ".inf",
                                                             ".scf",
                                                             ".settingcontent-ms",
                                                             ".sys"};
  // Only the last extension counts, in either letter case: "report.pdf.EXE" gives ".exe" and
  // matches. A name without an extension gives an empty text, which is not in the list.
  std::string ext = core::toLowerASCII(core::pathToUtf8(path.extension()));
  return std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

// Only the path goes through quoteArgument, so the switch stays outside the quotes: C:\my
// docs\a.txt gives explorer.exe /select,"C:\my docs\a.txt". Joining it as an ordinary argument
// would quote switch and path together.
std::wstring revealCommandLine(const fs::path& path) {
  return L"explorer.exe /select," + quoteArgument(path.wstring());
}

core::Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::failf("nothing to start");
  std::vector<std::wstring> wide;
  for (const auto& a : argv) wide.push_back(core::widen(a));
  // A bare name is looked up in the usual places, never the current folder.
  std::wstring program = wide[0];
  if (core::pathFromUtf8(argv[0]).is_relative()) {
    wchar_t found[MAX_PATH];
    // ".exe" is added only to a name without an extension. The result is the length on success,
    // but the size needed when the buffer is too small, hence both checks below.
    DWORD n = ::SearchPathW(nullptr, program.c_str(), L".exe", MAX_PATH, found, nullptr);
    if (n == 0 || n >= MAX_PATH) return core::failf("start {}: not found", argv[0]);
    program.assign(found, n);
  }
  // The line keeps argv[0] as the caller wrote it, while `program` may now hold the full path that
  // was found.
  std::wstring line = joinCommandLine(wide);
  return startDetached(program, line);
}

// The command line is taken by value because CreateProcessW may write into that buffer, so it
// needs a modifiable copy. The child inherits no handles, and its own process group keeps a Ctrl+C
// in a shared console from reaching it.
core::Status startDetached(const std::wstring& program, std::wstring commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Receives two handles that this process must close; closing them does not end the child.
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        nullptr, &si, &pi))
    return core::fail(core::lastError("start " + core::narrow(program)));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

core::Status shellOpen(const std::wstring& target) {
  // Some handlers the shell runs are COM objects: this thread needs COM.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish its work before returning, which matters since COM may be shut
  // down on this thread right after. NO_UI leaves errors to the returned status instead of a
  // message box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = ::ShellExecuteExW(&info);
  // Read before CoUninitialize, which could overwrite it.
  DWORD err = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) return core::fail(core::windowsError("open " + core::narrow(target), err));
  return {};
}

core::Status OpenWithDefaultApp(const std::string& path) {
  ASSIGN_OR_RETURN(fs::path p, existingAbsolute(path));
  // The folder test comes first, so a directory named "site.com" still opens.
  if (!fs::is_directory(p) && runsAsProgram(p))
    return core::failf("{} is a program or script; it is not opened from here", core::pathToUtf8(p));
  return shellOpen(p.wstring());
}

core::Status RevealInFileManager(const std::string& path) {
  ASSIGN_OR_RETURN(fs::path p, existingAbsolute(path));
  return startDetached(windowsProgram(L"explorer.exe"), revealCommandLine(p));
}

}  // namespace norvane::shell
