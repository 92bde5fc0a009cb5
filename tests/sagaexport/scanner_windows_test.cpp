// The scanner against what only Windows makes: files another program holds
// open without sharing, and the names Windows keeps for its devices.
#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/windows.h"
#include "fixtures.h"
#include "sagaexport/scanner.h"
#include "scan_test.h"

using namespace norvane;
using namespace norvane::sagaexport;
namespace fs = std::filesystem;

namespace {

// Open for writing with no sharing at all, as an editor or a virus scanner
// may hold a file, for the life of the object.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& p)
      : h_(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldFile() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

TEST_F(ScanTest, FilesHeldWithoutSharingAreReportedAndTheWalkGoesOn) {
  fixtures::Doc d;
  put("ok.xml", fixtures::xml(d));
  d.id = "FCT-2";
  put("held.xml", fixtures::xml(d));
  zipOf("held.zip", {{"988.xml", fixtures::xml(d)}});
  HeldFile xml(dir_ / "held.xml"), zip(dir_ / "held.zip");
  ASSERT_TRUE(xml.ok() && zip.ok());
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->invoices.size(), 1u);
  EXPECT_EQ(r->invoices[0].SourceFile, "ok.xml");
  ASSERT_EQ(r->warnings.SkippedFiles.size(), 2u);
  EXPECT_TRUE(r->warnings.SkippedFiles[0].starts_with("held.xml: ")) << r->warnings.SkippedFiles[0];
  EXPECT_TRUE(r->warnings.SkippedFiles[1].starts_with("held.zip: ")) << r->warnings.SkippedFiles[1];
}

// NUL and CON are devices, in any folder: refused without being read (which
// would wait for the console, or never end). Whether Windows reports them as
// devices or as missing is its own affair; the scan must not hang on them.
TEST_F(ScanTest, ReservedDeviceNamesAreNotRead) {
  for (const char* name : {"NUL", "CON"}) {
    auto r = Scanner().ScanPath(core::pathToUtf8(dir_ / name));
    EXPECT_FALSE(r) << name;
  }
  for (const char* name : {"NUL", "CON"}) {
    auto r = readXMLFile(core::pathToUtf8(dir_ / name), name, {});
    ASSERT_EQ(r.skipped.size(), 1u) << name;
    EXPECT_TRUE(r.invoices.empty());
  }
}

}  // namespace
