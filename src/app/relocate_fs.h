#pragma once
// The file-system steps of a relocation, one implementation per platform
// (relocate_posix.cpp, relocate_windows.cpp); relocate.cpp holds the order
// of the steps, the journal and the undo. Together with the functions of
// relocate.h that are defined there too (cleanPath, isSubPath,
// ensureEmptyDir, moveFile, removeEmptyDirs).
//
// A link (a reparse point on Windows) in the tree is never followed: it is
// listed as a file and moved as it is, or refused where it cannot be.
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "core/error.h"

namespace norvane::app::detail {

namespace fs = std::filesystem;

// Every non-folder entry below `root` (`rel` below it; empty for the top),
// depth-first, each folder's entries in ascending name order. Leftover side
// copies of an interrupted move are deleted instead (their source still
// exists).
core::Status listFiles(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out);

// How many files lie below `dir`, leftover side copies deleted and not
// counted, as listFiles does. `perChild`, when given, receives the count
// below each folder directly inside, keyed by its name.
core::Result<int64_t> countFiles(const fs::path& dir, std::map<fs::path, int64_t>* perChild = nullptr);

// The names of the folders directly inside `dir` (links to folders left out).
core::Result<std::vector<fs::path>> listSubfolders(const fs::path& dir);

// Moves the folder `from` to `to` in one step when nothing is at `to` and
// both lie on one volume; the moved folder is made owner-only. False, with
// nothing changed, otherwise.
bool moveFolderWhole(const fs::path& from, const fs::path& to);

// Whether anything exists at `p` (a failure to ask other than "not there"
// counts as there).
bool exists(const fs::path& p);

// Deletes a file; a failure is ignored (the callers only tidy up).
void removeQuietly(const fs::path& p);

// Renames a file, replacing any at `to`.
core::Status rename(const fs::path& from, const fs::path& to);

}  // namespace norvane::app::detail
