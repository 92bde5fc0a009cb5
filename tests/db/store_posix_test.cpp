// The store's folder on POSIX systems: owner-only (on Windows the profile
// folder it lives in is the user's already).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "db/store.h"

namespace norvane::db {
namespace {

TEST(StoreFolder, IsMadeOwnerOnly) {
  testutil::TempDir dir;
  auto s = Store::NewStore(dir.path() / "cfg");
  ASSERT_TRUE(s) << s.error().text();
  struct stat st = {};
  ASSERT_EQ(::stat((dir.path() / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace norvane::db
