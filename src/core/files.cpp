#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace norvane::core {

namespace {
Error errnoError(std::string_view what, const fs::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}
}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode,
                       std::string_view tempPattern) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern(tempPattern);
  auto star = pattern.find('*');
  std::string tmpl = (star == std::string::npos ? pattern + "XXXXXX"
                                                : pattern.substr(0, star) + "XXXXXX" + pattern.substr(star + 1));
  std::string full = (dir / tmpl).string();
  int suffix = star == std::string::npos ? 0 : static_cast<int>(pattern.size() - star - 1);
  int fd = mkstemps(full.data(), suffix);
  if (fd < 0) return fail(errnoError("create temp file in", dir, errno));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(full.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return cleanup(errnoError("chmod", full, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errnoError("write", full, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup(errnoError("sync", full, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(full.c_str());
    return fail(errnoError("close", full, err));
  }
  if (::rename(full.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(full.c_str());
    return fail(errnoError("rename", path, err));
  }
  return {};
}

Status makeDirs(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  bool existed = fs::is_directory(dir, ec);
  if (existed) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  fs::permissions(dir, mode, fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("chmod {}: {}", dir.string(), ec.message()));
  return {};
}

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return x;
  return homeDir() / ".config";
}

fs::path userDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) return x;
  return homeDir() / ".local" / "share";
}

fs::path executablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace norvane::core
