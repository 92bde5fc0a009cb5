#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "core/files_detail.h"

namespace norvane::core {

namespace {
Error errnoError(std::string_view what, const fs::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

bool procFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

// Many pieces go out in one call each batch.
bool writeAllFd(int fd, std::span<const std::string_view> pieces) {
  constexpr size_t kBatch = 1024;
  std::array<iovec, kBatch> iov;
  size_t next = 0, skip = 0;  // the first piece not fully written, and how much of it is
  while (next < pieces.size()) {
    size_t count = 0;
    for (size_t i = next; i < pieces.size() && count < kBatch; ++i) {
      std::string_view p = i == next ? pieces[i].substr(skip) : pieces[i];
      if (p.empty()) continue;
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    if (count == 0) break;
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return true;
}

}  // namespace

// The temporary file is unnamed where the system allows it, so a kill
// leaves nothing behind; a named one is locked while it is written, so that
// removeStaleTemps never takes it for a leftover.
Result<bool> detail::writeThroughTemp(const fs::path& path, std::span<const std::string_view> data, fs::perms mode,
                                      std::string_view tempPattern, bool noReplace) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  detail::TempName tn = detail::splitTempPattern(tempPattern);
  std::string full;
  int fd = -1;
  bool unnamed = false;
  if (procFdUsable()) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    unnamed = fd >= 0;
  }
  if (!unnamed) {
    full = (dir / (tn.prefix + "XXXXXX" + tn.suffix)).string();
    fd = mkostemps(full.data(), static_cast<int>(tn.suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(errnoError("create temp file in", dir, errno));
  }
  ::flock(fd, LOCK_EX);
  auto cleanup = [&](Error e) {
    ::close(fd);
    if (!full.empty()) ::unlink(full.c_str());
    return fail(std::move(e));
  };
  const fs::path& shown = full.empty() ? dir : fs::path(full);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return cleanup(errnoError("chmod", shown, errno));
  if (!writeAllFd(fd, data)) return cleanup(errnoError("write", shown, errno));
  if (::fsync(fd) != 0) return cleanup(errnoError("sync", shown, errno));

  if (unnamed) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (noReplace) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EEXIST) return false;
        return fail(errnoError("link", path, err));
      }
      ::close(fd);
      return true;
    }
    // Named only now, already locked, then renamed over the target. The
    // name is drawn, not created: linkat fails on a taken one.
    for (int attempt = 0;; ++attempt) {
      full = (dir / (tn.prefix + detail::randomTempChars() + tn.suffix)).string();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, full.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      int err = errno;
      if (err != EEXIST || attempt > 100) {
        full.clear();
        return cleanup(errnoError("link", path, err));
      }
    }
  }

  if (noReplace) {
    int rc = ::renameat2(AT_FDCWD, full.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link never replaces either.
      rc = ::link(full.c_str(), path.c_str());
      if (rc == 0) ::unlink(full.c_str());
    }
    if (rc != 0) {
      int err = errno;
      if (err == EEXIST) {
        cleanup(Error(""));
        return false;
      }
      return cleanup(errnoError("rename", path, err));
    }
    ::close(fd);
    return true;
  }
  if (::rename(full.c_str(), path.c_str()) != 0) return cleanup(errnoError("rename", path, errno));
  // Closed only now: the lock keeps the file from being taken for stale
  // until it has its final name.
  if (::close(fd) != 0) return fail(errnoError("close", path, errno));
  return true;
}

void removeStaleTemps(const fs::path& dir, std::string_view tempPattern) {
  detail::TempName tn = detail::splitTempPattern(tempPattern);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != tn.prefix.size() + 6 + tn.suffix.size() || !name.starts_with(tn.prefix) ||
        !name.ends_with(tn.suffix))
      continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st = {}, now = {};
    // A writer holds its lock until the file has its final name.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(it->path().c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      ::unlink(it->path().c_str());
    ::close(fd);
  }
}

Result<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errnoError("open", path, errno));
  struct stat st = {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error(fmt::format("{} nu este un fișier obișnuit", path.string())));
  }
  auto tooBig = [&] {
    ::close(fd);
    return fail(Error(fmt::format("fișierul depășește {} MiB", maxBytes >> 20)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooBig();
  // Read straight into the result: the size it had, then whatever it grew
  // by since, up to the limit.
  std::string out;
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;  // + 1: the end shows as an empty read
  for (;;) {
    std::size_t have = out.size();
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
      do {
        n = ::read(fd, p + have, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) err = errno;
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      ::close(fd);
      return fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    // The file may have grown since it was examined.
    if (out.size() > maxBytes) return tooBig();
    want = 65536;
  }
  ::close(fd);
  return out;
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

UserDirs userDirs(std::string_view home, std::string_view xdgConfig, std::string_view xdgData) {
  UserDirs d;
  if (!home.empty())
    d.home = home;
  else if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir)
    d.home = pw->pw_dir;
  else
    d.home = "/";
  // A relative XDG folder is invalid by its specification and ignored.
  auto absoluteOr = [](std::string_view x, fs::path fallback) {
    return !x.empty() && fs::path(x).is_absolute() ? fs::path(x) : std::move(fallback);
  };
  d.config = absoluteOr(xdgConfig, d.home / ".config");
  d.data = absoluteOr(xdgData, d.home / ".local" / "share");
  return d;
}

fs::path executablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace norvane::core
