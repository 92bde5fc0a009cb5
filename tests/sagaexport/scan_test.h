/*
 * Gives each scan test a temporary folder and fills it by relative path, making parent folders
 * before a file or archive is written. The helpers use ASSERT macros, so a failed step ends the
 * helper only and the test body still runs on.
 */
#pragma once
// A scan test's own folder, with loose files and archives put into it.
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/paths.h"

namespace norvane::sagaexport {

namespace fs = std::filesystem;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  void put(const fs::path& rel, const std::string& data) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(core::writeFileAtomic(dir_ / rel, data));
  }
  void zipOf(const fs::path& rel, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories((dir_ / rel).parent_path());
    int err = 0;
    zip_t* z = zip_open(core::pathToUtf8(dir_ / rel).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
      // With 0 as its last argument zip_source_buffer borrows these bytes, and libzip reads them
      // in zip_close, so they must outlive the loop; keep_ owns them until the fixture goes.
      auto* copy = new std::string(data);
      zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
      ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
      keep_.emplace_back(copy);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  testutil::TempDir tmp_;
  fs::path dir_;
  std::vector<std::unique_ptr<std::string>> keep_;
};

}  // namespace norvane::sagaexport
