#include "core/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace norvane::core;

namespace {
fs::path tempDir() {
  auto p = fs::temp_directory_path() / ("nv-core-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}
}  // namespace

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  auto dir = tempDir();
  auto f = dir / "config.json";
  ASSERT_TRUE(writeFileAtomic(f, "one", fs::perms(0600)));
  ASSERT_TRUE(writeFileAtomic(f, "two", fs::perms(0600)));
  EXPECT_EQ(*readFile(f), "two");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(Files, AtomicWriteFailureKeepsOldFile) {
  auto dir = tempDir();
  auto f = dir / "data";
  ASSERT_TRUE(writeFileAtomic(f, "keep"));
  // Target is a non-empty directory: the rename fails.
  auto blocked = dir / "blocked";
  fs::create_directories(blocked / "inner");
  auto r = writeFileAtomic(blocked, "x");
  EXPECT_FALSE(r);
  EXPECT_EQ(*readFile(f), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  // A temp pattern with a suffix keeps the suffix.
  ASSERT_TRUE(writeFileAtomic(dir / "out.xml", "<a/>", fs::perms(0644), ".saga-*.tmp"));
  fs::remove_all(dir);
}

TEST(Files, MakeDirsOwnerOnly) {
  auto dir = tempDir();
  auto d = dir / "a" / "b";
  ASSERT_TRUE(makeDirs(d, fs::perms(0700)));
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(makeDirs(d, fs::perms(0700)));  // existing: fine
  EXPECT_FALSE(readFile(dir / "missing"));
  fs::remove_all(dir);
}
