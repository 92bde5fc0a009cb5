/*
 * Makes a folder and its missing parents, root first, each new one for its owner alone; existing
 * folders keep their mode.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "storage/download_paths.h"

namespace norvane::storage {

namespace fs = std::filesystem;

core::Status makeOwnerDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    // Saved here because the stat below may overwrite errno.
    int err = errno;
    struct stat st = {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return core::failf("mkdir {}: {}", cur.string(), std::strerror(err));
  }
  return {};
}

}  // namespace norvane::storage
