// The scanner against what only POSIX systems make: folders nested deeper
// than a path may be long, named pipes and device files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "sagaexport/scanner.h"
#include "scan_test.h"

using namespace norvane;
using namespace norvane::sagaexport;
namespace fs = std::filesystem;

namespace {

// A chain of folders whose full path is longer than the system accepts:
// listing the deepest one fails with "File name too long", not with a
// permission error.
void makeTooDeep(const fs::path& under) {
  int fd = ::open(under.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string name(200, 'd');
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

TEST_F(ScanTest, AFolderThatCannotBeListedIsReportedAndTheWalkGoesOn) {
  fixtures::Doc d;
  for (int i = 0; i < 12; ++i) {
    d.id = "F-" + std::to_string(i);
    put(fs::path("s" + std::to_string(i)) / "a.xml", fixtures::xml(d));
  }
  fs::create_directories(dir_ / "m" / "deep");
  makeTooDeep(dir_ / "m" / "deep");
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_EQ(std::system(("rm -rf '" + core::pathToUtf8(dir_ / "m") + "'").c_str()), 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->invoices.size(), 12u);
  EXPECT_EQ(r->warnings.FilesRead, 12);
  ASSERT_EQ(r->warnings.SkippedFiles.size(), 1u);
  EXPECT_TRUE(r->warnings.SkippedFiles[0].starts_with("m/deep/ddd")) << r->warnings.SkippedFiles[0];
  EXPECT_NE(r->warnings.SkippedFiles[0].find("too long"), std::string::npos) << r->warnings.SkippedFiles[0];
}

TEST_F(ScanTest, OnlyRegularFilesAreRead) {
  fixtures::Doc d;
  put("ok.xml", fixtures::xml(d));
  ASSERT_EQ(::mkfifo((dir_ / "pipe.xml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.xml");
  fs::create_symlink("/dev/zero", dir_ / "zero.zip");
  // In a folder they are passed over; given directly they are refused
  // without being opened for reading (which would wait, or never end).
  auto folder = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->warnings.FilesRead, 1);
  EXPECT_EQ(folder->invoices.size(), 1u);
  for (const char* name : {"pipe.xml", "zero.xml", "zero.zip"}) {
    auto r = Scanner().ScanPath(core::pathToUtf8(dir_ / name));
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().text().find("nu este un fișier obișnuit"), std::string::npos) << r.error().text();
  }
  // Reached another way (a candidate list made before the file changed),
  // they become skip messages.
  auto direct = Scanner().scanFiles({{core::pathToUtf8(dir_ / "pipe.xml"), "pipe.xml"},
                                     {core::pathToUtf8(dir_ / "zero.xml"), "zero.xml"},
                                     {core::pathToUtf8(dir_ / "zero.zip"), "zero.zip"}});
  ASSERT_EQ(direct.warnings.SkippedFiles.size(), 3u);
  for (const auto& msg : direct.warnings.SkippedFiles)
    EXPECT_NE(msg.find("nu este un fișier obișnuit"), std::string::npos) << msg;
}

}  // namespace
