/*
 * Does the private folder's process, folder and file work with direct POSIX calls, turning errno
 * into an error that names the path.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "pdfexport/work_folder_platform.h"

namespace norvane::pdfexport::platform {

namespace fs = std::filesystem;

long currentProcessId() {
  return static_cast<long>(::getpid());
}

bool processGone(long pid) {
  // Signal 0 delivers nothing and only tests for the process. EPERM means it lives under another
  // user, so only ESRCH counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool ownFolder(const fs::path& dir) {
  struct stat st = {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

core::Result<bool> createFolderNew(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return core::failf("mkdir {}: {}", dir.string(), std::error_code(errno, std::generic_category()).message());
}

core::Status writePrivateFile(const fs::path& p, std::string_view data, fs::perms perms) {
  auto writeError = [&](int err) {
    return core::fail(fmt::format("write {}: {}", p.string(), std::error_code(err, std::generic_category()).message()));
  };
  // The mode applies only when open creates the file, less the umask; a file already there keeps
  // its permissions.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return writeError(errno);
  std::size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered, so the loop resumes at off.
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return writeError(e);
    }
    off += std::size_t(n);
  }
  if (close(fd) != 0) return writeError(errno);
  return {};
}

}  // namespace norvane::pdfexport::platform
