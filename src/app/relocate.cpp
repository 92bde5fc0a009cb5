#include "app/relocate.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/relocate_fs.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"
#include "storage/download_paths.h"

namespace norvane::app {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

std::string withSlash(const fs::path& p) {
  std::string s = core::pathToUtf8(p);
  if (s.empty() || !isSeparator(s.back())) s += static_cast<char>(fs::path::preferred_separator);
  return s;
}

std::string shown(const fs::path& p) {
  return core::pathToUtf8(p);
}

}  // namespace

// ---- the relocation -------------------------------------------------------------

Relocator::Relocator(config::Store& cfg, db::Store& db, core::Logger& logger, storage::DownloadsGate* gate)
    : cfg_(cfg), db_(db), logger_(logger), gate_(gate) {}

fs::path Relocator::JournalPath() const {
  return core::pathFromUtf8(cfg_.ConfigDir()) / std::string(kRelocationJournal);
}

core::Status Relocator::writeJournal(const fs::path& from, const fs::path& to) {
  nlohmann::json j{{"from", shown(from)}, {"to", shown(to)}};
  return core::writeFileAtomic(JournalPath(), j.dump(), fs::perms(0600));
}

core::Status Relocator::rewritePaths(const fs::path& from, const fs::path& to) {
  // With the separator, so "/a/downloads2/x" is not taken for "/a/downloads".
  std::vector<std::string> prefixes{withSlash(from)};
  // Documents were saved under the folder as configured, which may be spelt
  // otherwise than its cleaned form ("C:/Arhiva", "/a//b/").
  std::error_code ec;
  fs::path configured = core::pathFromUtf8(cfg_.DownloadsDir());
  std::string asConfigured = withSlash(configured);
  fs::path configuredAbs = fs::absolute(configured, ec);
  if (!ec && asConfigured != prefixes.front() && sameFolder(cleanPath(configuredAbs), from))
    prefixes.push_back(asConfigured);
  for (const auto& prefix : prefixes) {
    auto n = db_.RewriteDownloadPathPrefix(prefix, withSlash(to));
    if (!n) return core::fail(n.error());
  }
  return {};
}

core::Result<Relocator::Moved> Relocator::moveTree(const fs::path& from, const fs::path& to, const ProgressFn& progress,
                                                   bool hooked) {
  Moved m;
  if (!detail::exists(from)) return m;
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
    ASSIGN_OR_RETURN(total, detail::countFiles(from, &under));
  } else {
    RETURN_IF_ERROR(detail::listFiles(from, {}, files));
    total = static_cast<int64_t>(files.size());
  }
  auto filesUnder = [&](const fs::path& rel) -> core::Result<int64_t> {
    if (auto it = under.find(rel); it != under.end()) return it->second;
    return detail::countFiles(to / rel);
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
    ASSIGN_OR_RETURN(std::vector<fs::path> subdirs, detail::listSubfolders(dir));
    if (!rel.empty())
      for (auto& sub : subdirs) sub = rel / sub;
    std::sort(subdirs.begin(), subdirs.end());
    RETURN_IF_ERROR(storage::makeOwnerDirs(rel.empty() ? to : to / rel));
    for (const auto& sub : subdirs) {
      // On one file system a folder the destination lacks moves in one step.
      if (wholeFolders && detail::moveFolderWhole(from / sub, to / sub)) {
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
    RETURN_IF_ERROR(detail::listFiles(from, {}, files));
  }
  fs::path lastDir;
  for (const auto& rel : files) {
    if (hooked && beforeMove_) {
      if (auto s = beforeMove_(rel); !s)
        return core::fail(core::Error::wrap("mutare " + core::genericPathToUtf8(rel), s.error()));
    }
    fs::path dst = to / rel;
    if (dst.parent_path() != lastDir) {
      RETURN_IF_ERROR(storage::makeOwnerDirs(dst.parent_path()));
      lastDir = dst.parent_path();
    }
    if (auto s = moveFile(from / rel, dst); !s)
      return core::fail(core::Error::wrap("mutare " + core::genericPathToUtf8(rel), s.error()));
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
  detail::removeQuietly(JournalPath());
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
  if (!sameFolder(core::pathFromUtf8(cfg_.DownloadsDir()), to)) {
    if (auto s = cfg_.SetDownloadsDir(shown(to)); !s)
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
  fs::path abs = fs::absolute(core::pathFromUtf8(trimmed), ec);
  if (ec) return core::fail(core::Error::wrap("cale invalidă", core::Error(ec.message())));
  fs::path next = cleanPath(abs);
  fs::path cur = cleanPath(fs::absolute(core::pathFromUtf8(cfg_.DownloadsDir()), ec));
  if (sameFolder(next, cur)) return core::failf("folderul ales este același cu cel curent");
  if (isSubPath(next, cur) || isSubPath(cur, next))
    return core::failf("folderul ales nu poate fi în interiorul folderului curent");
  RETURN_IF_ERROR(ensureEmptyDir(next));

  // Documents the poller saves meanwhile wait, then go to the new folder.
  std::unique_lock<std::shared_mutex> moving;
  if (gate_) moving = gate_->Moving();
  int64_t moved = 0;
  bool haveOld = detail::exists(cur);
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
  if (auto s = cfg_.SetDownloadsDir(shown(next)); !s) {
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
      detail::removeQuietly(JournalPath());
    (void)removeEmptyDirs(cur);
  }
  if (progress) progress({moved, moved});
  NV_LOGF(logger_, "downloads location changed: {} -> {} ({} files moved)", shown(cur), shown(next), moved);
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
    (void)detail::rename(JournalPath(), aside);
    return core::failf("relocation journal unreadable; set aside");
  }
  fs::path from = cleanPath(core::pathFromUtf8(j["from"].get<std::string>()));
  fs::path to = cleanPath(core::pathFromUtf8(j["to"].get<std::string>()));
  if (from.empty() || to.empty() || !from.is_absolute() || !to.is_absolute())
    return core::failf("relocation journal names no absolute folders");
  RETURN_IF_ERROR(storage::makeOwnerDirs(to));
  int64_t moved = 0;
  RETURN_IF_ERROR(finish(from, to, {}, &moved));
  detail::removeQuietly(JournalPath());
  if (detail::exists(from)) (void)removeEmptyDirs(from);
  NV_LOGF(logger_, "downloads location: finished an interrupted move {} -> {} ({} files moved)", shown(from), shown(to),
          moved);
  return {};
}

}  // namespace norvane::app
