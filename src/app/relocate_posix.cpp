// The file-system steps of a relocation on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "app/relocate.h"
#include "app/relocate_fs.h"
#include "core/fd.h"
#include "storage/download_paths.h"

namespace norvane::app {

namespace {

// The code comes in as an argument because cleanup calls between a failure and its message may
// overwrite errno.
core::Error sysError(std::string_view what, const fs::path& p, int err) {
  return core::Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

// Each missing folder of `dir` is made owner-only.
bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first: with 3 characters against a suffix of 5, the unsigned 3 - 5 would
  // wrap to a huge offset and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Copies every byte of `in` to `out`; the kernel does the work where it can.
core::Status copyBytes(int in, int out, const fs::path& src) {
  bool kernel = true;
  for (;;) {
    if (kernel) {
      // Null offsets make the call use and advance both descriptors' own positions. Each call is
      // capped at 1 GiB, so a 2.5 GiB file takes at least three calls with data and one returning
      // 0 at the end.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These codes mean the kernel cannot copy between these two files, not that the data is bad.
      // The read loop below then carries on from the positions reached so far, so nothing is
      // copied twice.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return core::fail(sysError("copy", src, errno));
      kernel = false;
    }
    static thread_local std::vector<char> buf(1 << 20);
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(sysError("read", src, errno));
    }
    if (n == 0) return {};
    // A write may take fewer bytes than asked: if 400000 of 1048576 go out, the next turn sends
    // the remaining 648576.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::fail(sysError("write", src, errno));
      }
      off += w;
    }
  }
}

// Builds the copy under a side name next to the destination, so the closing rename stays on one
// volume and swaps in a finished file at once. Until that rename succeeds the source is untouched,
// and an interrupted run leaves at most a side copy that listFiles and countFiles delete.
core::Status copyThenRemove(const fs::path& source, const fs::path& destination) {
  struct stat st = {};
  if (::lstat(source.c_str(), &st) != 0) return core::fail(sysError("stat", source, errno));
  fs::path partial = destination;
  partial += std::string(kPartialSuffix);

  if (S_ISLNK(st.st_mode)) {
    // A link is moved as a link, never followed.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
    if (n < 0) return core::fail(sysError("readlink", source, errno));
    // readlink writes no terminator and returns the length, so the spare byte is cut off here.
    target.resize(static_cast<size_t>(n));
    ::unlink(partial.c_str());
    // symlink does not replace an existing name, so a leftover side copy has to be unlinked first.
    if (::symlink(target.c_str(), partial.c_str()) != 0) return core::fail(sysError("symlink", partial, errno));
  } else {
    core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return core::fail(sysError("open", source, errno));
    // O_TRUNC empties a leftover side copy; without it, an older and longer one would keep its
    // tail and fail the size comparison.
    core::UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return core::fail(sysError("create", destination, errno));
    auto drop = [&](core::Error e) {
      ::unlink(partial.c_str());
      return core::fail(std::move(e));
    };
    if (auto c = copyBytes(in.get(), out.get(), source); !c) return drop(c.error());
    // Sizes are read after copying: a source that grew from 100 to 120 bytes behind the copy gives
    // 100 against 120, and the copy is dropped while the source stays.
    struct stat a = {}, b = {};
    if (::fstat(in.get(), &a) != 0) return drop(sysError("stat", source, errno));
    if (::fstat(out.get(), &b) != 0) return drop(sysError("stat", destination, errno));
    if (a.st_size != b.st_size)
      return drop(core::Error(fmt::format("copy {}: {} of {} bytes written", destination.string(),
                                          static_cast<long long>(b.st_size), static_cast<long long>(a.st_size))));
    // On disk before the source goes, so a power cut loses nothing either.
    if (::fdatasync(out.get()) != 0) return drop(sysError("sync", destination, errno));
    // Closing can still report a failed write, so it is checked while the source exists.
    if (out.closeNow() != 0) return drop(sysError("close", destination, errno));
  }
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return core::fail(sysError("rename", destination, err));
  }
  // When this fails, the destination is already complete and both names hold the content.
  if (::unlink(source.c_str()) != 0) return core::fail(sysError("remove", source, errno));
  return {};
}

// Every non-folder entry below `root`, depth-first, each folder's entries in
// ascending name order. Leftover side copies of an interrupted move are
// deleted instead (their source still exists).
core::Status listFiles(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
  fs::path dir = rel.empty() ? root : root / rel;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return core::fail(sysError("open folder", dir, errno));
  std::vector<std::pair<std::string, bool>> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (e->d_type == DT_DIR) {
      isDir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type. lstat keeps a link to a folder from counting as
      // a folder.
      struct stat st = {};
      if (::lstat((dir / e->d_name).c_str(), &st) != 0) return core::fail(sysError("stat", dir / e->d_name, errno));
      isDir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(name), isDir);
    errno = 0;
  }
  if (errno != 0) return core::fail(sysError("read folder", dir, errno));
  // Names within a folder are unique, so the flag never decides; the order is by byte value, "B"
  // before "a".
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    fs::path r = rel.empty() ? fs::path(name) : rel / name;
    if (isDir) {
      RETURN_IF_ERROR(listFiles(root, r, out));
    } else if (endsWith(name, kPartialSuffix)) {
      ::unlink((root / r).c_str());
    } else {
      out.push_back(std::move(r));
    }
  }
  return {};
}

// How many files lie below `name` (opened relative to `parentFd`), leftover
// side copies deleted and not counted, as listFiles does; read through
// descriptors, without building a path per file. `perChild`, when given,
// receives the count below each folder directly inside.
core::Result<int64_t> countFiles(int parentFd, const char* name, const fs::path& shown,
                                 std::map<fs::path, int64_t>* perChild = nullptr) {
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(sysError("open folder", shown, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  // fdopendir takes over fd only on success, so here it is still ours to close.
  if (!d) {
    int err = errno;
    ::close(fd);
    return core::fail(sysError("open folder", shown, err));
  }
  int64_t n = 0;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st = {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return core::fail(sysError("stat", shown / e->d_name, errno));
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) {
      // perChild is not passed down, so only the top level is keyed: with a/1, a/b/2 and 3 in the
      // folder, the result is 3 and the map holds a: 2.
      ASSIGN_OR_RETURN(int64_t below, countFiles(::dirfd(d.get()), e->d_name, shown / e->d_name));
      if (perChild) (*perChild)[fs::path(e->d_name)] = below;
      n += below;
    } else if (endsWith(entry, kPartialSuffix)) {
      ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    } else {
      ++n;
    }
    errno = 0;
  }
  if (errno != 0) return core::fail(sysError("read folder", shown, errno));
  return n;
}

}  // namespace

fs::path cleanPath(const fs::path& p) {
  // "/data//x/../y/" becomes "/data/y"; the length test keeps "/" itself.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool isSubPath(const fs::path& path, const fs::path& folder) {
  // Text only, the disk is not asked. Against "/a/b", "/a/b/c" gives "c" and is below; "/a/bc"
  // gives "../bc", "/a" gives ".." and the folder itself ".", none of them below. Empty means no
  // relation, such as absolute against relative.
  fs::path rel = path.lexically_relative(folder);
  if (rel.empty()) return false;
  std::string r = rel.string();
  if (r == "." || r == ".." || r.starts_with("../")) return false;
  return true;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  return cleanPath(a) == cleanPath(b);
}

core::Status ensureEmptyDir(const fs::path& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::fail(sysError("stat", path, errno));
    return storage::makeOwnerDirs(path);
  }
  if (!S_ISDIR(st.st_mode)) return core::failf("calea aleasă nu este un folder");
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) return core::fail(sysError("open folder", path, errno));
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") return core::failf("folderul ales nu este gol");
  }
  // Found now rather than after the configuration names a folder nothing
  // can be saved in (a read-only mount, another user's folder).
  if (::access(path.c_str(), W_OK | X_OK) != 0)
    return core::fail(core::Error::wrap("folderul ales nu poate fi scris", core::Error(std::strerror(errno))));
  return {};
}

core::Status moveFile(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) {
    // A side copy an interrupted move left for this file is now stale.
    fs::path partial = destination;
    partial += std::string(kPartialSuffix);
    ::unlink(partial.c_str());
    return {};
  }
  // Only a move between volumes is worth copying; any other failure is reported with the source
  // still in place.
  if (errno != EXDEV) return core::fail(sysError("rename", source, errno));
  return copyThenRemove(source, destination);
}

core::Status removeEmptyDirs(const fs::path& folder) {
  std::vector<std::string> subdirs;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return core::fail(sysError("open folder", folder, errno));
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st = {};
      if (::lstat((folder / e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
    }
  }
  // The result is dropped since a subfolder that stays is seen by the second reading below, which
  // keeps this folder and reports success. The first stream is closed by now, so depth costs no
  // open descriptors.
  for (const auto& s : subdirs) (void)removeEmptyDirs(folder / s);
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return core::fail(sysError("open folder", folder, errno));
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") return {};
    }
  }
  // rmdir refuses a folder that gained an entry since the reading.
  if (::rmdir(folder.c_str()) != 0) return core::fail(sysError("remove", folder, errno));
  return {};
}

namespace detail {

core::Status listFiles(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
  return app::listFiles(root, rel, out);
}

core::Result<int64_t> countFiles(const fs::path& dir, std::map<fs::path, int64_t>* perChild) {
  return app::countFiles(AT_FDCWD, dir.c_str(), dir, perChild);
}

core::Result<std::vector<fs::path>> listSubfolders(const fs::path& dir) {
  std::vector<fs::path> subdirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code tec;
    // is_directory follows links, so links are sorted out separately.
    if (e.is_directory(tec) && !e.is_symlink(tec)) subdirs.push_back(e.path().filename());
  }
  if (ec) return core::fail(sysError("open folder", dir, ec.value()));
  return subdirs;
}

bool moveFolderWhole(const fs::path& from, const fs::path& to) {
  struct stat ds = {};
  // lstat also sees a dangling link, and without this test rename would replace an empty folder at
  // `to`.
  if (::lstat(to.c_str(), &ds) == 0 || errno != ENOENT) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  ::chmod(to.c_str(), 0700);
  return true;
}

bool exists(const fs::path& p) {
  struct stat st = {};
  return !(::stat(p.c_str(), &st) != 0 && errno == ENOENT);
}

void removeQuietly(const fs::path& p) {
  ::unlink(p.c_str());
}

core::Status rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::fail(sysError("rename", from, errno));
  return {};
}

}  // namespace detail
}  // namespace norvane::app
