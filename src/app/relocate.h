#pragma once
// Moving the whole downloads folder to another place: every file keeps its
// relative path, the stored document paths and the configured folder follow.
//
// A move can be interrupted at any moment (the program killed, the machine
// switched off). Before the first file moves, a small journal beside the
// configuration names the two folders; until the journal is gone, the next
// start finishes the move (`RecoverRelocation`). Every step is repeatable:
// a file is renamed in one step, or copied to a side name, checked and put in
// place before its source goes; the stored paths are rewritten by prefix, so
// rewriting twice changes nothing. Documents are thus always at the old or the
// new place, and after the next start the database names where they are.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/log.h"
#include "db/store.h"
#include "storage/download_paths.h"

namespace norvane::app {

namespace fs = std::filesystem;

// A freshly copied file waits under this suffix until it is complete.
inline constexpr std::string_view kPartialSuffix = ".norvane-partial";
// The journal's name in the configuration folder.
inline constexpr std::string_view kRelocationJournal = "relocation.json";

// Redundant separators, "." and ".." resolved; no trailing separator.
fs::path cleanPath(const fs::path& p);

// True when `path` lies strictly inside `folder` (a folder is not inside itself).
// On Windows names compare without regard to letter case, and '/' is a
// separator like '\'.
bool isSubPath(const fs::path& path, const fs::path& folder);

// The two cleaned paths name the same folder by their text (on Windows
// without regard to letter case).
bool sameFolder(const fs::path& a, const fs::path& b);

// Creates a missing folder (owner-only); refuses a file, a folder with
// entries, or one this user cannot write into.
core::Status ensureEmptyDir(const fs::path& path);

// Renames, or across file systems copies (owner-only), checks the size and
// deletes the source. The copy is written under a side name and renamed into
// place, so the destination name never holds a partial file.
core::Status moveFile(const fs::path& source, const fs::path& destination);

// Deletes every empty folder below `folder`, and `folder` itself when it ends empty.
core::Status removeEmptyDirs(const fs::path& folder);

struct RelocationProgress {
  int64_t done = 0;
  int64_t total = 0;
};

class Relocator {
 public:
  using ProgressFn = std::function<void(const RelocationProgress&)>;
  // A test's look at each file just before it moves (fault injection).
  using BeforeMoveFn = std::function<core::Status(const fs::path& relative)>;

  // With a gate, a move holds back the saving of documents until it ends.
  Relocator(config::Store& cfg, db::Store& db, core::Logger& logger, storage::DownloadsGate* gate = nullptr);

  // The whole change, with the user's messages. Progress is reported about
  // every hundredth of the files (and at the end).
  core::Status ChangeDownloadsDir(const std::string& path, const ProgressFn& progress = {});

  // Finishes a move an earlier run left unfinished; no journal, nothing to do.
  core::Status Recover();

  void SetBeforeMoveForTesting(BeforeMoveFn fn) { beforeMove_ = std::move(fn); }
  fs::path JournalPath() const;

 private:
  struct Moved {
    int64_t files = 0;
  };
  core::Result<Moved> moveTree(const fs::path& from, const fs::path& to, const ProgressFn& progress, bool hooked);
  core::Status writeJournal(const fs::path& from, const fs::path& to);
  core::Status rewritePaths(const fs::path& from, const fs::path& to);
  core::Status rollBack(const fs::path& from, const fs::path& to, bool pathsRewritten);
  core::Status recoverLocked();
  core::Status finish(const fs::path& from, const fs::path& to, const ProgressFn& progress, int64_t* moved);

  config::Store& cfg_;
  db::Store& db_;
  core::Logger& logger_;
  std::mutex running_;  // one relocation at a time
  BeforeMoveFn beforeMove_;
  storage::DownloadsGate* gate_;
};

}  // namespace norvane::app
