#pragma once
// The renderer's private temporary folder: the embedded fonts, a font
// configuration that hides the system's fonts, a home for Typst, and one
// compile folder per run. Folders left by killed processes are removed.
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace norvane::pdfexport {

// Writes a new file (replacing any) with `perms`.
core::Status writePrivateFile(const std::filesystem::path& p, std::string_view data, std::filesystem::perms perms);

// Creates the private folder under the system's temporary folder, holding
// "fonts" (the embedded fonts), "fontconfig" and "home".
core::Result<std::filesystem::path> createWorkFolder();

// A folder removed with everything in it when its owner goes.
class ScopedFolder {
 public:
  explicit ScopedFolder(std::filesystem::path p) : path_(std::move(p)) {}
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;
  ~ScopedFolder();

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace norvane::pdfexport
