// PDFs through the export service and the command line, with the real
// Typst renderer.

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "fixtures.h"
#include "sagaexport/cli.h"
#include "sagaexport/service.h"

using namespace norvane;
using namespace norvane::sagaexport;
namespace fs = std::filesystem;

namespace {

// Emit appends under the lock, but the tests read and clear the list without it, so they should
// touch it only when no GeneratePDF call is running.
struct Events : core::Emitter {
  std::mutex mu;
  std::vector<nlohmann::json> progress;
  void Emit(const std::string& n, const nlohmann::json& p) override {
    std::lock_guard lk(mu);
    if (n == "pdfexport:progress") progress.push_back(p);
  }
};

class PdfExport : public ::testing::Test {
 protected:
  // Leaves three invoices, FCT-0 to FCT-2, in the "in" folder. The counts of 3 in the tests rest
  // on this.
  void SetUp() override {
    // A folder named as people name theirs: Romanian letters and spaces.
    root_ = tmp_.path() / core::pathFromUtf8("Firma Ștefan și Fiii ță");
    fs::create_directories(root_ / "in");
    for (int i = 0; i < 3; ++i) {
      fixtures::Doc d;
      d.id = "FCT-" + std::to_string(i);
      ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / (d.id + ".xml"), fixtures::xml(d)));
    }
  }
  testutil::TempDir tmp_;
  fs::path root_;
  // Drops what is logged. As a member of the fixture it outlives the service that a test body
  // builds on it.
  core::Logger quiet_{[](std::string_view) {}};
};

TEST_F(PdfExport, CombinedAndSeparateBesideTheScan) {
  Service svc(quiet_, std::make_shared<pdfexport::Renderer>(), nullptr);
  auto events = std::make_shared<Events>();
  core::AppContext ctx;
  ctx.emitter = events;
  // Set before the scan, so that the events of the calls below reach the emitter.
  svc.SetContext(ctx);
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "in"));
  ASSERT_TRUE(scan) << scan.error().text();
  // GeneratePDF is told what to print by the keys of the scan, so the scan has to come first on
  // the same service.
  std::vector<std::string> keys;
  for (auto& r : scan->Invoices) keys.push_back(r.Key);

  auto combined = svc.GeneratePDF(keys, true);
  ASSERT_TRUE(combined) << combined.error().text();
  EXPECT_TRUE(combined->Combined);
  EXPECT_EQ(combined->Written, 3);
  // The folder above the output is root_, so the PDF lies next to "in".
  EXPECT_EQ(core::pathFromUtf8(combined->OutputPath).parent_path(), root_);
  EXPECT_EQ(core::readFile(core::pathFromUtf8(combined->OutputPath))->substr(0, 5), "%PDF-");
  // The combined file counts as one step, however many invoices are in it: 0 of 1 at the start,
  // then 1 of 1.
  EXPECT_EQ(events->progress, (std::vector<nlohmann::json>{{{"done", 0}, {"total", 1}}, {{"done", 1}, {"total", 1}}}));

  // Without this the two events of the combined run would be counted with those of the separate
  // run, 5 instead of 3.
  events->progress.clear();
  auto separate = svc.GeneratePDF(keys, false);
  ASSERT_TRUE(separate) << separate.error().text();
  EXPECT_FALSE(separate->Combined);
  EXPECT_EQ(separate->Written, 3);
  EXPECT_TRUE(separate->Failures.empty());
  EXPECT_TRUE(core::pathToUtf8(core::pathFromUtf8(separate->OutputPath).filename()).starts_with("PDF_"));
  // Counts what is in the folder, so a temporary file left behind would fail the test just as a
  // missing PDF would.
  EXPECT_EQ(std::distance(fs::directory_iterator(core::pathFromUtf8(separate->OutputPath)), fs::directory_iterator()),
            3);
  EXPECT_EQ(events->progress.size(), 3u);
  svc.Shutdown();
}

TEST_F(PdfExport, CommandLinePrintsOnlyTheResultOnStdout) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int st = RunConvert({"pdf", core::pathToUtf8(root_ / "in"), "--combined"}, out, err,
                      {.typstPath = {}, .configDir = root_ / "cfg" / "norvane"});
  // The stream was last written to, and C requires a flush or a reposition before it may be read.
  // The rewind also brings the position back to the start.
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  // Both streams are closed before the first fatal assertion, which would return early and leave
  // them open.
  std::fclose(out);
  std::fclose(err);
  ASSERT_EQ(st, 0);
  auto j = nlohmann::json::parse(text);  // throws if anything else is there
  EXPECT_EQ(j["written"], 3);
  EXPECT_TRUE(fs::exists(core::pathFromUtf8(j["outputPath"].get<std::string>())));
}

}  // namespace
