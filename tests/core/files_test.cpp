/*
 * Checks the file writers where behaviour is the same on every platform: a failed replacement
 * leaves no temporary, and writeFileNew creates a file but does not overwrite one.
 */
#include "core/files.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

using namespace norvane::core;

TEST(Files, AtomicWriteFailureKeepsOldFile) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  auto f = dir / "data";
  ASSERT_TRUE(writeFileAtomic(f, "keep"));
  // Target is a non-empty directory: the rename fails.
  auto blocked = dir / "blocked";
  fs::create_directories(blocked / "inner");
  auto r = writeFileAtomic(blocked, "x");
  EXPECT_FALSE(r);
  EXPECT_EQ(*readFile(f), "keep");
  // The two entries are data and blocked; a leftover temporary would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

TEST(Files, WriteFileNewNeverReplaces) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  auto f = dir / "F_1.xml";
  auto first = writeFileNew(f, "one", fs::perms(0644), ".saga-*.tmp");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = writeFileNew(f, "two", fs::perms(0644), ".saga-*.tmp");
  // Two levels of answer: the result says whether the call worked, the bool inside whether the
  // file was created. An existing target is success with false.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(*readFile(f), "one");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(writeFileNew(dir / "missing" / "x", "x"));
  fs::remove_all(dir);
}

// A file written from pieces: more of them than one system call takes, some
// empty, one large enough to be written in several calls.
TEST(Files, WriteFileNewFromPieces) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  std::vector<std::string> owned;
  // Every third piece is empty, so the write must step over pieces that add no bytes.
  for (int i = 0; i < 3000; ++i) owned.push_back(i % 3 == 0 ? "" : std::to_string(i) + ",");
  owned.push_back(std::string(8 << 20, 'x'));
  owned.push_back("end");
  // The views point into owned, so they are taken only after its last push_back; growing it later
  // could move the strings.
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string whole;
  for (auto p : pieces) whole += p;
  auto wrote = writeFileNew(dir / "joined", pieces);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(*readFile(dir / "joined"), whole);
  // No pieces at all still creates the file, with nothing in it.
  auto none = writeFileNew(dir / "empty", std::span<const std::string_view>{});
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(*readFile(dir / "empty"), "");
  fs::remove_all(dir);
}
