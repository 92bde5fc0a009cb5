/*
 * Finds an executable Typst, builds the closed environment it runs in and derives a memory cap
 * from the machine's RAM; the functions share no state and need no order.
 */
#include <unistd.h>

#include <algorithm>

#include "core/files.h"
#include "core/paths.h"
#include "pdfexport/typst_command.h"

namespace norvane::pdfexport {

namespace fs = std::filesystem;

// Never a relative path: that would run whatever "typst" sits in the current
// folder.
core::Result<TypstCommand> findTypst(const fs::path& configured) {
  fs::path typst = configured;
  if (typst.empty()) {
    auto exe = core::executablePath();
    auto beside = exe.is_absolute() ? exe.parent_path() / "typst" : fs::path();
    std::error_code ec;
    // The build's path is taken unchecked here, because the access test below covers it and a
    // configured path alike.
    typst = !beside.empty() && fs::is_regular_file(beside, ec) ? beside : fs::path(NORVANE_TYPST_DEFAULT);
  }
  if (access(typst.c_str(), X_OK) != 0) {
    return core::failf("typst not found at {} (install it or set NORVANE_TYPST)", core::pathToUtf8(typst));
  }
  return TypstCommand{.argv = {typst}, .typst = typst};
}

std::vector<std::string> typstEnvironment(const fs::path& dir) {
  // fontconfig reads only the private configuration, which names no folder.
  return {
      "FONTCONFIG_FILE=" + core::pathToUtf8(dir / "fontconfig" / "fonts.conf"),
      "HOME=" + core::pathToUtf8(dir / "home"),
      "XDG_CACHE_HOME=" + core::pathToUtf8(dir / "home"),
      "XDG_DATA_HOME=" + core::pathToUtf8(dir / "home"),
      "LANG=C.UTF-8",
  };
}

std::uint64_t defaultTypstMemoryLimit() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for what it cannot tell; the size then counts as 0 and the 2 GiB floor
  // applies. With 16 GiB the result is 12 GiB.
  std::uint64_t phys = (pages > 0 && size > 0) ? std::uint64_t(pages) * std::uint64_t(size) : 0;
  return std::max<std::uint64_t>(phys / 4 * 3, 2ull << 30);
}

}  // namespace norvane::pdfexport
