#include "app/relocate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/files.h"
#include "core/strings.h"
#include "storage/download_paths.h"

namespace norvane::app {

namespace {

core::Error sysError(std::string_view what, const fs::path& p, int err) {
  return core::Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

// Each missing folder of `dir` is made owner-only.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Copies every byte of `in` to `out`; the kernel does the work where it can.
core::Status copyBytes(int in, int out, const fs::path& src) {
  bool kernel = true;
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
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
    target.resize(static_cast<size_t>(n));
    ::unlink(partial.c_str());
    if (::symlink(target.c_str(), partial.c_str()) != 0) return core::fail(sysError("symlink", partial, errno));
  } else {
    core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return core::fail(sysError("open", source, errno));
    core::UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return core::fail(sysError("create", destination, errno));
    auto drop = [&](core::Error e) {
      ::unlink(partial.c_str());
      return core::fail(std::move(e));
    };
    if (auto c = copyBytes(in.get(), out.get(), source); !c) return drop(c.error());
    struct stat a = {}, b = {};
    if (::fstat(in.get(), &a) != 0) return drop(sysError("stat", source, errno));
    if (::fstat(out.get(), &b) != 0) return drop(sysError("stat", destination, errno));
    if (a.st_size != b.st_size)
      return drop(core::Error(fmt::format("copy {}: {} of {} bytes written", destination.string(),
                                          static_cast<long long>(b.st_size), static_cast<long long>(a.st_size))));
    // On disk before the source goes, so a power cut loses nothing either.
    if (::fdatasync(out.get()) != 0) return drop(sysError("sync", destination, errno));
    if (out.closeNow() != 0) return drop(sysError("close", destination, errno));
  }
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return core::fail(sysError("rename", destination, err));
  }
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
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (e->d_type == DT_DIR) {
      isDir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st = {};
      if (::lstat((dir / e->d_name).c_str(), &st) != 0) return core::fail(sysError("stat", dir / e->d_name, errno));
      isDir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(name), isDir);
    errno = 0;
  }
  if (errno != 0) return core::fail(sysError("read folder", dir, errno));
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

std::string withSlash(const fs::path& p) {
  std::string s = p.string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

fs::path cleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool isSubPath(const fs::path& path, const fs::path& folder) {
  fs::path rel = path.lexically_relative(folder);
  if (rel.empty()) return false;
  std::string r = rel.string();
  if (r == "." || r == ".." || r.starts_with("../")) return false;
  return true;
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
  for (const auto& s : subdirs) (void)removeEmptyDirs(folder / s);
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return core::fail(sysError("open folder", folder, errno));
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") return {};
    }
  }
  if (::rmdir(folder.c_str()) != 0) return core::fail(sysError("remove", folder, errno));
  return {};
}

// ---- the relocation -------------------------------------------------------------

Relocator::Relocator(config::Store& cfg, db::Store& db, core::Logger& logger, storage::DownloadsGate* gate)
    : cfg_(cfg), db_(db), logger_(logger), gate_(gate) {}

fs::path Relocator::JournalPath() const {
  return fs::path(cfg_.ConfigDir()) / std::string(kRelocationJournal);
}

core::Status Relocator::writeJournal(const fs::path& from, const fs::path& to) {
  nlohmann::json j{{"from", from.string()}, {"to", to.string()}};
  return core::writeFileAtomic(JournalPath(), j.dump(), fs::perms(0600));
}

core::Status Relocator::rewritePaths(const fs::path& from, const fs::path& to) {
  // With the separator, so "/a/downloads2/x" is not taken for "/a/downloads".
  auto n = db_.RewriteDownloadPathPrefix(withSlash(from), withSlash(to));
  if (!n) return core::fail(n.error());
  return {};
}

core::Result<Relocator::Moved> Relocator::moveTree(const fs::path& from, const fs::path& to, const ProgressFn& progress,
                                                   bool hooked) {
  Moved m;
  struct stat st = {};
  if (::stat(from.c_str(), &st) != 0 && errno == ENOENT) return m;
  // A test's fault injection looks at every file; the whole-folder path is
  // then left out.
  bool wholeFolders = !(hooked && beforeMove_);

  // Files below each folder, so that a folder moved whole counts its files:
  // counted for the folders directly inside at once, deeper ones (only when
  // the destination already has their parent) once they have moved.
  std::vector<fs::path> files;
  std::map<fs::path, int64_t> under;
  int64_t total = 0;
  if (wholeFolders) {
    ASSIGN_OR_RETURN(total, countFiles(AT_FDCWD, from.c_str(), from, &under));
  } else {
    RETURN_IF_ERROR(listFiles(from, {}, files));
    total = static_cast<int64_t>(files.size());
  }
  auto filesUnder = [&](const fs::path& rel) -> core::Result<int64_t> {
    if (auto it = under.find(rel); it != under.end()) return it->second;
    return countFiles(AT_FDCWD, (to / rel).c_str(), to / rel);
  };

  RelocationProgress p{0, total};
  int64_t step = std::max<int64_t>(1, p.total / 100), nextMark = step;
  auto advance = [&](int64_t n) {
    m.files += n;
    p.done += n;
    if (!progress) return;
    // One report per hundredth crossed, so a reader can count them.
    while (p.done >= nextMark && nextMark < p.total) {
      progress(p);
      nextMark += step;
    }
    if (p.done == p.total) progress(p);
  };
  std::function<core::Status(const fs::path&)> walk = [&](const fs::path& rel) -> core::Status {
    fs::path dir = rel.empty() ? from : from / rel;
    std::vector<fs::path> subdirs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::error_code tec;
      if (e.is_directory(tec) && !e.is_symlink(tec))
        subdirs.push_back(rel.empty() ? e.path().filename() : rel / e.path().filename());
    }
    if (ec) return core::fail(sysError("open folder", dir, ec.value()));
    std::sort(subdirs.begin(), subdirs.end());
    RETURN_IF_ERROR(storage::makeOwnerDirs(rel.empty() ? to : to / rel));
    for (const auto& sub : subdirs) {
      // On one file system a folder the destination lacks moves in one step.
      struct stat ds = {};
      if (wholeFolders && ::lstat((to / sub).c_str(), &ds) != 0 && errno == ENOENT &&
          ::rename((from / sub).c_str(), (to / sub).c_str()) == 0) {
        ::chmod((to / sub).c_str(), 0700);
        // Only a count for the progress: the files are in place whatever it says.
        auto below = filesUnder(sub);
        advance(below ? *below : 0);
        continue;
      }
      RETURN_IF_ERROR(walk(sub));
    }
    return {};
  };

  // Files first in each folder's order, as listed; folders moved whole skip theirs.
  if (wholeFolders) {
    RETURN_IF_ERROR(walk({}));
    // What is left (files, and folders that could not move whole) goes file by file.
    files.clear();
    RETURN_IF_ERROR(listFiles(from, {}, files));
  }
  fs::path lastDir;
  for (const auto& rel : files) {
    if (hooked && beforeMove_) {
      if (auto s = beforeMove_(rel); !s) return core::fail(core::Error::wrap("mutare " + rel.string(), s.error()));
    }
    fs::path dst = to / rel;
    if (dst.parent_path() != lastDir) {
      RETURN_IF_ERROR(storage::makeOwnerDirs(dst.parent_path()));
      lastDir = dst.parent_path();
    }
    if (auto s = moveFile(from / rel, dst); !s)
      return core::fail(core::Error::wrap("mutare " + rel.string(), s.error()));
    advance(1);
  }
  return m;
}

core::Status Relocator::rollBack(const fs::path& from, const fs::path& to, bool pathsRewritten) {
  // Undoing is itself a move, journalled the other way round, so an
  // interruption here is finished at the next start like any other.
  RETURN_IF_ERROR(writeJournal(to, from));
  auto back = moveTree(to, from, {}, false);
  if (!back) return core::fail(back.error());
  if (pathsRewritten) {
    RETURN_IF_ERROR(rewritePaths(to, from));
  }
  ::unlink(JournalPath().c_str());
  // The chosen folder stays (it may have existed before); what we made in it goes.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(to, ec))
    if (e.is_directory(ec)) (void)removeEmptyDirs(e.path());
  return {};
}

core::Status Relocator::finish(const fs::path& from, const fs::path& to, const ProgressFn& progress, int64_t* moved) {
  auto m = moveTree(from, to, progress, false);
  if (!m) return core::fail(m.error());
  *moved += m->files;
  if (auto s = rewritePaths(from, to); !s) return core::fail(core::Error::wrap("actualizare bază de date", s.error()));
  if (cleanPath(cfg_.DownloadsDir()) != to) {
    if (auto s = cfg_.SetDownloadsDir(to.string()); !s)
      return core::fail(core::Error::wrap("salvare configurație", s.error()));
  }
  return {};
}

core::Status Relocator::ChangeDownloadsDir(const std::string& path, const ProgressFn& progress) {
  std::unique_lock lk(running_, std::try_to_lock);
  if (!lk.owns_lock()) return core::failf("o mutare a folderului este deja în curs");

  // A move an earlier run could not finish comes first.
  if (std::error_code jec; fs::exists(JournalPath(), jec)) {
    RETURN_IF_ERROR(recoverLocked());
  }

  std::string trimmed(core::trimUnicodeSpace(path));
  if (trimmed.empty()) return core::failf("calea este obligatorie");
  std::error_code ec;
  fs::path abs = fs::absolute(trimmed, ec);
  if (ec) return core::fail(core::Error::wrap("cale invalidă", core::Error(ec.message())));
  fs::path next = cleanPath(abs);
  fs::path cur = cleanPath(fs::absolute(cfg_.DownloadsDir(), ec));
  if (next == cur) return core::failf("folderul ales este același cu cel curent");
  if (isSubPath(next, cur) || isSubPath(cur, next))
    return core::failf("folderul ales nu poate fi în interiorul folderului curent");
  RETURN_IF_ERROR(ensureEmptyDir(next));

  // Documents the poller saves meanwhile wait, then go to the new folder.
  std::unique_lock<std::shared_mutex> moving;
  if (gate_) moving = gate_->Moving();
  int64_t moved = 0;
  struct stat st = {};
  bool haveOld = ::stat(cur.c_str(), &st) == 0;
  if (haveOld) {
    RETURN_IF_ERROR(writeJournal(cur, next));
    auto m = moveTree(cur, next, progress, true);
    if (!m) {
      if (auto r = rollBack(cur, next, false); !r)
        NV_LOGF(logger_, "downloads location: undoing the move failed: {}", r.error().text());
      return core::fail(m.error());
    }
    moved = m->files;
    if (auto s = rewritePaths(cur, next); !s) {
      if (auto r = rollBack(cur, next, false); !r)
        NV_LOGF(logger_, "downloads location: undoing the move failed: {}", r.error().text());
      return core::fail(core::Error::wrap("actualizare bază de date", s.error()));
    }
  }
  if (auto s = cfg_.SetDownloadsDir(next.string()); !s) {
    if (haveOld) {
      if (auto r = rollBack(cur, next, true); !r)
        NV_LOGF(logger_, "downloads location: undoing the move failed: {}", r.error().text());
    }
    return core::fail(core::Error::wrap("salvare configurație", s.error()));
  }
  if (haveOld) {
    // Documents the poller saved into the old folder while the move ran;
    // rows can only name the files that were there to move.
    auto late = moveTree(cur, next, {}, false);
    core::Status s = late ? core::Status{} : core::fail(late.error());
    if (late && late->files > 0) {
      moved += late->files;
      s = rewritePaths(cur, next);
    }
    if (!s)
      NV_LOGF(logger_, "downloads location: late files: {}", s.error().text());
    else
      ::unlink(JournalPath().c_str());
    (void)removeEmptyDirs(cur);
  }
  if (progress) progress({moved, moved});
  NV_LOGF(logger_, "downloads location changed: {} -> {} ({} files moved)", cur.string(), next.string(), moved);
  return {};
}

core::Status Relocator::Recover() {
  std::lock_guard lk(running_);
  return recoverLocked();
}

core::Status Relocator::recoverLocked() {
  auto text = core::readFile(JournalPath());
  if (!text) {
    std::error_code ec;
    if (!fs::exists(JournalPath(), ec)) return {};
    return core::fail(text.error());
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("from") || !j.contains("to") || !j["from"].is_string() || !j["to"].is_string()) {
    // Unreadable: a half-written journal cannot exist (it is renamed into
    // place), so this is foreign; set it aside rather than act on it.
    fs::path aside = JournalPath();
    aside += ".bad";
    ::rename(JournalPath().c_str(), aside.c_str());
    return core::failf("relocation journal unreadable; set aside");
  }
  fs::path from = cleanPath(j["from"].get<std::string>()), to = cleanPath(j["to"].get<std::string>());
  if (from.empty() || to.empty() || !from.is_absolute() || !to.is_absolute())
    return core::failf("relocation journal names no absolute folders");
  RETURN_IF_ERROR(storage::makeOwnerDirs(to));
  int64_t moved = 0;
  RETURN_IF_ERROR(finish(from, to, {}, &moved));
  ::unlink(JournalPath().c_str());
  struct stat st = {};
  if (::stat(from.c_str(), &st) == 0) (void)removeEmptyDirs(from);
  NV_LOGF(logger_, "downloads location: finished an interrupted move {} -> {} ({} files moved)", from.string(),
          to.string(), moved);
  return {};
}

}  // namespace norvane::app
