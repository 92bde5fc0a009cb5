/*
 * Runs the atomic writer, both readers, the sweep of stale temporary files and the profile folders
 * against a real Windows file system. Each file test works in its own folder, creates its files
 * through writeFileAtomic and then looks at the disk with std::filesystem or a raw Win32 handle. A
 * handle opened with narrow sharing blocks other users of the file, so the tests release it before
 * they read the file again or remove the folder.
 */
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/windows.h"

using namespace norvane::core;

namespace {

// Counts what lies directly in the folder. A temporary file left beside the target would make it 2
// instead of 1.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// Names with Romanian letters and spaces, written and read back through
// the UTF-8 helpers, land on disk under those very names.
TEST(FilesWindows, RomanianNamesRoundTrip) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path() / pathFromUtf8("Societatea Ștefan și Fiii");
  ASSERT_TRUE(makeDirs(dir));
  auto f = dir / pathFromUtf8("Factură țară.xml");
  ASSERT_TRUE(writeFileAtomic(f, "ă"));
  // The second write meets an existing file, so it has to replace it and still leave one entry.
  ASSERT_TRUE(writeFileAtomic(f, "î"));
  EXPECT_EQ(*readFile(f), "î");
  EXPECT_EQ(entries(dir), 1u);
  EXPECT_EQ(pathToUtf8(fs::directory_iterator(dir)->path().filename()), "Factură țară.xml");
  // The same name in UTF-16, as the system holds it.
  EXPECT_NE(::GetFileAttributesW(widen(pathToUtf8(f)).c_str()), INVALID_FILE_ATTRIBUTES);
  fs::remove_all(dir.parent_path());
}

// A file another program holds open without sharing: the write fails with
// the system's reason and nothing else changes.
TEST(FilesWindows, AHeldFileIsNotReplacedAndNothingIsLeft) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  auto f = dir / "held.json";
  ASSERT_TRUE(writeFileAtomic(f, "keep"));
  // Share mode 0 refuses every other open, and a rename over the file, until this handle closes.
  UniqueHandle held(::CreateFileW(f.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  auto r = writeFileAtomic(f, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("rename"), std::string::npos) << r.error().text();
  // The read below would be refused too while the handle is open.
  held.reset();
  EXPECT_EQ(*readFile(f), "keep");
  EXPECT_EQ(entries(dir), 1u);
  fs::remove_all(dir);
}

TEST(FilesWindows, StaleTempsGoOnesBeingWrittenStay) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(writeFileAtomic(dir / ".saga-AbC123.tmp", "left by a kill"));
  ASSERT_TRUE(writeFileAtomic(dir / ".saga-busy01.tmp", "being written"));
  ASSERT_TRUE(writeFileAtomic(dir / ".saga-toolong1.tmp", "not ours"));
  ASSERT_TRUE(writeFileAtomic(dir / "F_1.xml", "final"));
  // As a writer holds it: open, sharing no delete access.
  UniqueHandle busy(::CreateFileW((dir / ".saga-busy01.tmp").c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(busy);
  // A plain wildcard would match all three .saga- names. The sweep must take the one with six
  // characters in the middle, spare the one with eight, and pass over the busy one without
  // stopping.
  removeStaleTemps(dir, ".saga-*.tmp");
  EXPECT_FALSE(fs::exists(dir / ".saga-AbC123.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".saga-busy01.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".saga-toolong1.tmp"));
  EXPECT_TRUE(fs::exists(dir / "F_1.xml"));
  busy.reset();
  fs::remove_all(dir);
}

TEST(FilesWindows, ReadRegularFileRefusesDevicesAndFoldersAndCaps) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(writeFileAtomic(dir / "a.xml", "12345"));
  // The cap is inclusive: five bytes pass with a cap of 5, and a cap of 4 gives an error, not the
  // first four bytes.
  EXPECT_EQ(*readRegularFile(dir / "a.xml", 5), "12345");
  auto big = readRegularFile(dir / "a.xml", 4);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("depășește"), std::string::npos);
  // None of the named files is created: the device name alone must lead to refusal, inside a
  // folder, in any letter case and with an extension. The last entry is the folder itself.
  for (const fs::path& p : {fs::path("NUL"), dir / "CON", dir / "nul.xml", dir / "Com1.zip", dir}) {
    auto r = readRegularFile(p, 1 << 20);
    ASSERT_FALSE(r) << pathToUtf8(p);
    EXPECT_NE(r.error().text().find("nu este un fișier obișnuit"), std::string::npos) << r.error().text();
  }
  fs::remove_all(dir);
}

TEST(FilesWindows, UserFoldersAreTheProfilesUnlessGiven) {
  auto d = userDirs("", "", "");
  EXPECT_TRUE(d.home.is_absolute());
  EXPECT_TRUE(d.config.is_absolute());
  EXPECT_TRUE(d.data.is_absolute());
  EXPECT_NE(d.config, d.data);
  // A relative folder is not taken as it stands: data must still come out absolute.
  auto given = userDirs("C:\\Users\\ana", "D:\\cfg", "relative");
  EXPECT_EQ(pathToUtf8(given.config), "D:\\cfg");
  EXPECT_TRUE(given.data.is_absolute());
  EXPECT_TRUE(executablePath().is_absolute());
  EXPECT_EQ(executablePath().extension(), ".exe");
}
