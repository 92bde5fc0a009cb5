// The settings folder on POSIX systems: owner-only (on Windows the profile
// folder it lives in is the user's already).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "config/config.h"

namespace {

TEST(ConfigFolder, IsMadeOwnerOnly) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path() / "config";
  norvane::core::Logger log{[](std::string_view) {}};
  auto s = norvane::config::Store::NewStoreAt(dir, log);
  ASSERT_TRUE(s) << s.error().text();
  struct stat st = {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
