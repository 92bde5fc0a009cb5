#include "pdfexport/work_folder.h"

#include <string>

#include <fmt/format.h>

#include "core/files_detail.h"
#include "core/paths.h"
#include "pdfexport/embedded.h"
#include "pdfexport/work_folder_platform.h"

namespace norvane::pdfexport {

namespace fs = std::filesystem;

namespace {

// "<prefix><pid>-XXXXXX": the renderer's private folder names its process,
// so that the folders of killed processes can be told apart and removed.
constexpr std::string_view kWorkPrefix = "norvane-typst-";

void removeAbandonedWorkFolders(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::pathToUtf8(it->path().filename());
    if (!name.starts_with(kWorkPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kWorkPrefix.size());
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || rest.size() - dash - 1 != 6) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 100000000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0) continue;
    if (!platform::ownFolder(it->path())) continue;
    // Only when its process is gone: a living one is still using it.
    if (!platform::processGone(pid)) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

// The folders of the private folder, with the fonts and their configuration.
core::Status fillWorkFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir / "fonts", ec);
  if (!ec) fs::create_directory(dir / "fontconfig", ec);
  if (!ec) fs::create_directory(dir / "home", ec);
  if (ec) return core::failf("create temporary folder: {}", ec.message());
  for (const auto& f : embeddedFonts()) {
    if (f.data.empty()) continue;
    RETURN_IF_ERROR(writePrivateFile(dir / "fonts" / std::string(f.name), f.data, fs::perms(0600)), "read font {}",
                    f.name);
  }
  // Typst adds the system's fonts to ours; a font configuration that names
  // only a folder without fonts keeps the output the same on every machine.
  std::string conf = fmt::format("<?xml version=\"1.0\"?>\n<fontconfig><dir>{}</dir></fontconfig>\n",
                                 core::pathToUtf8(dir / "fontconfig"));
  return writePrivateFile(dir / "fontconfig" / "fonts.conf", conf, fs::perms(0600));
}

}  // namespace

core::Status writePrivateFile(const fs::path& p, std::string_view data, fs::perms perms) {
  return platform::writePrivateFile(p, data, perms);
}

core::Result<fs::path> createWorkFolder() {
  std::error_code tec;
  fs::path base = fs::temp_directory_path(tec);
  if (tec) return core::failf("create temporary folder: {}", tec.message());
  removeAbandonedWorkFolders(base);
  fs::path made;
  for (int attempt = 0; made.empty(); ++attempt) {
    fs::path candidate =
        base / fmt::format("{}{}-{}", kWorkPrefix, platform::currentProcessId(), core::detail::randomTempChars());
    ASSIGN_OR_RETURN(bool created, platform::createFolderNew(candidate), "create temporary folder");
    if (created) made = candidate;
    if (!created && attempt > 100)
      return core::failf("create temporary folder: no free name in {}", core::pathToUtf8(base));
  }
  ScopedFolder dir{made};
  RETURN_IF_ERROR(fillWorkFolder(dir.path()));
  fs::path kept = dir.path();
  dir.release();
  return kept;
}

ScopedFolder::~ScopedFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace norvane::pdfexport
