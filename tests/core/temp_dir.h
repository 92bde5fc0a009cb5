#pragma once
// A fresh folder of the test's own under the system's temporary folder.
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace norvane::testing_support {

inline std::filesystem::path freshTempDir(const std::string& tag) {
  static const std::string run = std::to_string(std::random_device{}());
  auto p = std::filesystem::temp_directory_path() /
           (tag + "-" + run + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace norvane::testing_support
