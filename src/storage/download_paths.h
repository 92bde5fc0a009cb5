#pragma once
// Where downloaded documents live: downloads folder / source folder / day
// folder (UTC) / file named after the message's type and identifier.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace norvane::storage {

// Creates `dir` and each missing folder above it owner-only (0700), one
// component at a time, so that no folder of the documents is ever readable
// by others, even for a moment. "mkdir PATH: reason" on failure.
core::Status makeOwnerDirs(const std::filesystem::path& dir);

// Trims white space, then keeps ASCII letters and digits, turns a space,
// "-" or "_" into "_", and drops every other character, so no path separator
// or dot can come through.
std::string sanitizeName(std::string_view name);

// The source's folder under the downloads folder (nothing is created).
std::string DeviceDownloadDir(const std::string& downloadsDir, const std::string& deviceID,
                              const std::string& displayName);

// Creates the source and day folders (owner-only) and returns the document's
// path; the file itself is left to the caller.
core::Result<std::string> EnsureDownloadPath(const std::string& downloadsDir, const std::string& deviceID,
                                             const std::string& displayName, const std::string& messageType,
                                             core::SysTime createdAt, const std::string& messageID);

// Keeps the saving of documents and a move of the downloads folder apart:
// a document is placed and its path recorded under Writing(), so that it
// lands in the folder the configuration names once a move has ended; the
// move holds Moving() throughout.
class DownloadsGate {
 public:
  std::shared_lock<std::shared_mutex> Writing() { return std::shared_lock(mu_); }
  std::unique_lock<std::shared_mutex> Moving() { return std::unique_lock(mu_); }

 private:
  std::shared_mutex mu_;
};

}  // namespace norvane::storage
