#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "updater/platform.h"
#include "updater/updater.h"

extern char** environ;

namespace norvane::updater {

std::string_view manifestEntry() {
  return "linux";
}

core::Result<fs::path> createFileBeside(const fs::path& dir) {
  std::string tmpl = (dir / ".norvane-update-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return core::failf("create {}: {}", tmpl, std::strerror(errno));
  ::close(fd);
  return fs::path(tmpl);
}

core::Status flushToDisk(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return core::failf("open {}: {}", file.string(), std::strerror(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::failf("write: {}", std::strerror(err));
  return {};
}

core::Status swapExecutable(const fs::path& fresh, const fs::path& exe) {
  if (::chmod(fresh.c_str(), 0755) != 0)
    return core::fail(core::Error::wrap("update failed (rolled back)", core::Error(std::strerror(errno))));
  // One rename replaces the executable: at every moment the old or the new
  // one is in place, never neither. The running process keeps its own copy.
  if (::rename(fresh.c_str(), exe.c_str()) != 0)
    return core::fail(core::Error::wrap("update failed (rolled back)",
                                        core::Error(fmt::format("rename {}: {}", exe.string(), std::strerror(errno)))));
  return {};
}

void removeReplacedExecutable(const fs::path&) {
  // Nothing is left aside: the replaced file went with its last user.
}

bool userCanReplace(const fs::path& exe) {
  return ::access(exe.c_str(), W_OK) == 0 && ::access(exe.parent_path().c_str(), W_OK | X_OK) == 0;
}

void waitForProcessExit(int pid, int maxSeconds) {
  if (pid <= 0) return;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone (or not ours to see)
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, maxSeconds * 1000) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

int currentProcessId() {
  return static_cast<int>(::getpid());
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace norvane::updater
