#pragma once
// Shared helpers of the device tests: a log that keeps its lines, and an
// application log switched on into memory.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applog/applog.h"
#include "core/files.h"
#include "core/log.h"

namespace norvane::devices::testing {

class CapturedLog {
 public:
  CapturedLog()
      : logger_([this](std::string_view line) {
          while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        }) {}
  core::Logger& logger() { return logger_; }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines whose text (after "file:line: ") equals `text`.
  int count(std::string_view text) {
    int n = 0;
    for (const auto& l : lines()) {
      auto pos = l.find(": ");
      if (pos != std::string::npos && std::string_view(l).substr(pos + 2) == text) ++n;
    }
    return n;
  }
  int countPrefix(std::string_view prefix) {
    int n = 0;
    for (const auto& l : lines()) {
      auto pos = l.find(": ");
      if (pos != std::string::npos && std::string_view(l).substr(pos + 2).starts_with(prefix)) ++n;
    }
    return n;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  core::Logger logger_;
};

// The application log, switched on through its marker in a private home,
// writing into memory.
class CapturedAppLog {
 public:
  explicit CapturedAppLog(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / ".norvane");
    (void)core::writeFileAtomic(home / ".norvane" / "debug-logging", "1");
    log_ = applog::Log::Open(home, [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // The log to give the services under test.
  const applog::Log& log() const { return log_; }
  int count(std::string_view line) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l == line) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  applog::Log log_;
};

inline std::filesystem::path tempDir(const std::string& what) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (auto& c : name)
    if (c == '/') c = '_';
  auto dir =
      std::filesystem::temp_directory_path() / ("nv-devices-" + what + "-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace norvane::devices::testing
