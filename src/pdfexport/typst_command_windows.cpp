#include <algorithm>

#include "core/files.h"
#include "core/paths.h"
#include "core/windows.h"
#include "pdfexport/typst_command.h"

namespace norvane::pdfexport {

namespace fs = std::filesystem;

namespace {

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The Windows Node runtime sits one folder above the driver:
// <dir>\node.exe runs <dir>\typst\driver.js.
core::Result<TypstCommand> driverCommand(const fs::path& driver) {
  fs::path node = driver.parent_path().parent_path() / "node.exe";
  if (!isFile(driver)) return core::failf("typst not found at {} (reinstall the program)", core::pathToUtf8(driver));
  if (!isFile(node)) return core::failf("node.exe not found at {} (reinstall the program)", core::pathToUtf8(node));
  return TypstCommand{.argv = {node, driver}, .typst = driver};
}

}  // namespace

// A configured driver.js runs with the Node runtime beside its folder; any
// other configured program is a Typst command line of its own. Typst runs
// in the compile's folder, so a path without its drive ("\x\typst") would
// be taken on that folder's drive: every path is made absolute here.
core::Result<TypstCommand> findTypst(const fs::path& given) {
  std::error_code ec;
  fs::path configured = given.empty() ? given : fs::absolute(given, ec);
  if (!configured.empty()) {
    if (configured.extension() == ".js") return driverCommand(configured);
    if (!isFile(configured)) return core::failf("typst not found at {}", core::pathToUtf8(configured));
    return TypstCommand{.argv = {configured}, .typst = configured};
  }
  auto exe = core::executablePath();
  fs::path beside = exe.is_absolute() ? exe.parent_path() / "typst" / "driver.js" : fs::path();
  return driverCommand(!beside.empty() && isFile(beside) ? beside
                                                         : fs::absolute(core::pathFromUtf8(NORVANE_TYPST_DEFAULT), ec));
}

std::vector<std::string> typstEnvironment(const fs::path& dir) {
  // Windows itself needs SystemRoot in a child's environment; the temporary
  // and profile folders point into the private folder.
  wchar_t windowsDir[MAX_PATH] = {};
  UINT n = GetSystemWindowsDirectoryW(windowsDir, MAX_PATH);
  std::string home = core::pathToUtf8(dir / "home");
  std::vector<std::string> env = {
      "TEMP=" + home, "TMP=" + home, "USERPROFILE=" + home, "LOCALAPPDATA=" + home, "APPDATA=" + home,
  };
  if (n > 0 && n < MAX_PATH) env.push_back("SystemRoot=" + core::narrow(std::wstring_view(windowsDir, n)));
  return env;
}

std::uint64_t defaultTypstMemoryLimit() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  std::uint64_t phys = GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
  return std::max<std::uint64_t>(phys / 4 * 3, 2ull << 30);
}

}  // namespace norvane::pdfexport
