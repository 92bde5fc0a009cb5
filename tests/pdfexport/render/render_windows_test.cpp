// The renderer of the Windows program: node.exe running typst\driver.js, on
// real invoices. Pages are counted with qpdf; the words on them are compared
// with the Linux build's by pdfexport_typst_driver.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "../../support/fake_typst.h"
#include "../../support/temp_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "pdfexport/file_names.h"
#include "pdfexport/renderer.h"
#include "ubl/reader.h"

namespace norvane::pdfexport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The macro is joined to the next literal at compile time, so it has to be defined as a string
// literal.
const fs::path kData = core::pathFromUtf8(NORVANE_TESTDATA_DIR "/ubl-en16931");

core::SysTime renderTime() {
  return core::fromLocal(2026, 12, 15, 12, 0, 0);
}

// Hands back a value, so it can't use ASSERT: a file that is missing or not readable as an invoice
// is recorded by EXPECT under its name, and the caller goes on with an empty invoice.
Invoice load(const std::string& name) {
  auto inv = ubl::readInvoice(core::readFile(kData / name).value_or(""));
  EXPECT_TRUE(inv.has_value()) << name;
  Invoice out;
  out.UBL = inv.value_or(ubl::Invoice{});
  return out;
}

std::vector<Invoice> three() {
  return {load("ubl-tc434-example1.xml"), load("guide-example2.xml"), load("ubl-tc434-example8.xml")};
}

// Gives each copy an ID of its own by adding its index: n = 1001 yields suffixes -0 to -1000.
std::vector<Invoice> copies(const Invoice& inv, int n) {
  std::vector<Invoice> out(std::size_t(n), inv);
  for (int i = 0; i < n; ++i) out[std::size_t(i)].UBL.ID += fmt::format("-{}", i);
  return out;
}

// qpdf reads from the caller's buffer without copying it, so pdf must outlive q. Bytes that are
// not a PDF make qpdf throw, which fails the test.
int pdfPages(const std::string& pdf) {
  QPDF q;
  q.processMemoryFile("doc.pdf", pdf.data(), pdf.size());
  return static_cast<int>(QPDFPageDocumentHelper(q).getAllPages().size());
}

// One renderer for the suite: Typst starts once, as in the program.
Renderer& shared() {
  static Renderer r;
  return r;
}

class RenderWindows : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so Prepare is called again on the one shared renderer. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    auto st = shared().Prepare(core::Context::background());
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
};

TEST_F(RenderWindows, OneCombinedAndSeparateIntoAFolderWithRomanianLetters) {
  auto invs = three();
  // Pages of the invoices rendered one by one. The combined file must have the same number: it
  // would come out shorter if an invoice were dropped or began on the last page of the one before.
  int sum = 0;
  for (auto& inv : invs) {
    auto one = shared().RenderOne(core::Context::background(), inv, renderTime());
    ASSERT_TRUE(one.has_value()) << one.error().text();
    EXPECT_EQ(one->substr(0, 5), "%PDF-");
    sum += pdfPages(*one);
  }
  auto combined = shared().RenderCombined(core::Context::background(), invs, renderTime());
  ASSERT_TRUE(combined.has_value()) << combined.error().text();
  EXPECT_EQ(pdfPages(*combined), sum);

  testutil::TempDir out;
  // Neither level of this path is created here, so RenderSeparate has to make both.
  fs::path dir = out.path() / core::pathFromUtf8("Facturi Ștefan ță") / "2026";
  auto res = shared().RenderSeparate(core::Context::background(), invs, dir, renderTime());
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->OutputPath, core::pathToUtf8(dir));
  EXPECT_EQ(res->Written, 3);
  // Computed from the same list in the same order, so names[i] is the file written for invs[i].
  auto names = uniqueNames(invs);
  for (std::size_t i = 0; i < invs.size(); ++i) {
    auto got = core::readFile(dir / core::pathFromUtf8(names[i]));
    ASSERT_TRUE(got.has_value()) << names[i];
    EXPECT_EQ(pdfPages(*got), pdfPages(shared().RenderOne(core::Context::background(), invs[i], renderTime()).value()))
        << names[i];
  }
}

// A file of the same name another program holds without sharing (a PDF
// viewer): that one invoice fails, the others are written.
TEST_F(RenderWindows, SeparateReportsAFileHeldWithoutSharing) {
  auto invs = three();
  testutil::TempDir out;
  auto names = uniqueNames(invs);
  fs::path held = out.path() / core::pathFromUtf8(names[1]);
  ASSERT_TRUE(core::writeFileAtomic(held, "old"));
  // Share mode 0 refuses other opens of the file, for reading, writing or deletion, as long as h
  // is open.
  HANDLE h = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto res = shared().RenderSeparate(core::Context::background(), invs, out.path(), renderTime());
  // Closed before the assertions: a fatal one returns early and would leave the handle open while
  // TempDir is removed, and the read of the old content below would be refused too.
  CloseHandle(h);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->Written, 2);
  ASSERT_EQ(res->Failures.size(), 1u);
  EXPECT_THAT(res->Failures[0], StartsWith(invs[1].UBL.ID + ": "));
  EXPECT_EQ(core::readFile(held).value_or(""), "old");
}

// With 1001 invoices the first compile takes 1000 and the second the one left over. Progress
// therefore counts compiles, 1 of 2 and 2 of 2, not invoices, and the fake's two compiles give a
// PDF of two pages.
TEST(RenderWindowsChunks, AThousandInvoicesPerCompileAndTheBoundaryHolds) {
  testutil::TempDir d;
  testutil::FakeTypst typst(d.path());
  Renderer::Options o;
  o.typstPath = typst.path();
  Renderer r(o);
  std::vector<std::pair<int, int>> progress;
  auto pdf = r.RenderCombined(core::Context::background(), copies(load("ubl-tc434-example1.xml"), 1001), renderTime(),
                              [&](int done, int total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(pdf.has_value()) << pdf.error().text();
  EXPECT_EQ(typst.compiles(), (std::vector<int>{1000, 1}));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(pdfPages(*pdf), 2);
}

// At first nothing exists under the folder, and the missing driver is what gets reported. Once
// driver.js is there the same options get further, and the message names node.exe instead.
TEST(RenderWindowsInit, AMissingDriverOrNodeIsReportedWithTheReinstallHint) {
  testutil::TempDir d;
  Renderer::Options o;
  o.typstPath = d.path() / "typst" / "driver.js";
  Renderer missing(o);
  auto st = missing.Prepare(core::Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("typst not found at "));
  EXPECT_THAT(st.error().text(), HasSubstr("(reinstall the program)"));

  fs::create_directories(d.path() / "typst");
  ASSERT_TRUE(core::writeFileAtomic(d.path() / "typst" / "driver.js", "console.log('typst 0.14.0')"));
  // A new renderer, so the second result can't come from anything the first one kept.
  Renderer noNode(o);
  st = noNode.Prepare(core::Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("node.exe not found at "));
}

}  // namespace
}  // namespace norvane::pdfexport
