#pragma once
// A private temporary folder for one test, removed afterwards.
#include <filesystem>
#include <random>
#include <string>

namespace norvane::testutil {

class TempDir {
 public:
  // A random name, taken only if nobody has it (create_directory makes it
  // or says it exists), on every platform.
  TempDir() {
    std::random_device rd;
    do {
      path_ = std::filesystem::temp_directory_path() / ("norvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    } while (!std::filesystem::create_directory(path_));
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace norvane::testutil
