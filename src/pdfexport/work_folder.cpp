#include "pdfexport/work_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "pdfexport/embedded.h"

namespace norvane::pdfexport {

namespace fs = std::filesystem;
using core::Error;
using core::fail;

namespace {

// "<prefix><pid>-XXXXXX": the renderer's private folder names its process,
// so that the folders of killed processes can be told apart and removed.
constexpr std::string_view kWorkPrefix = "norvane-typst-";

void removeAbandonedWorkFolders(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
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
    struct stat st = {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // Only when its process is gone: a living one is still using it.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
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
  std::string conf =
      fmt::format("<?xml version=\"1.0\"?>\n<fontconfig><dir>{}</dir></fontconfig>\n", (dir / "fontconfig").string());
  return writePrivateFile(dir / "fontconfig" / "fonts.conf", conf, fs::perms(0600));
}

}  // namespace

namespace {
Error writeError(const fs::path& p, std::error_code ec) {
  return Error(fmt::format("write {}: {}", p.string(), ec.message()));
}
}  // namespace

core::Status writePrivateFile(const fs::path& p, std::string_view data, fs::perms perms) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return fail(writeError(p, std::error_code(errno, std::generic_category())));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return fail(writeError(p, std::error_code(e, std::generic_category())));
    }
    off += std::size_t(n);
  }
  if (close(fd) != 0) return fail(writeError(p, std::error_code(errno, std::generic_category())));
  return {};
}

core::Result<fs::path> createWorkFolder() {
  std::error_code tec;
  fs::path base = fs::temp_directory_path(tec);
  if (tec) base = "/tmp";
  removeAbandonedWorkFolders(base);
  std::string pattern = (base / fmt::format("{}{}-XXXXXX", kWorkPrefix, ::getpid())).string();
  if (!mkdtemp(pattern.data())) return core::failf("create temporary folder: {}", std::strerror(errno));
  ScopedFolder dir{fs::path(pattern)};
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
