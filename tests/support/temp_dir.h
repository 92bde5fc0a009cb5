#pragma once
// A private temporary folder for one test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace norvane::testutil {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, made only if nobody has it.
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("norvane-test-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const {
    return path_;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace norvane::testutil
