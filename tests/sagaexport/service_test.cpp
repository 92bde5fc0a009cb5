/*
 * Drives the service from a scan to the written files in a temporary tree, and checks its answers,
 * the files on disk and the events sent. A Service keeps its last successful scan, and Generate
 * and GeneratePDF pick invoices from it by key, so a useful request needs ScanPath first.
 * ConvertAllToSaga takes a path instead and needs no earlier scan. Output of a folder scan lands
 * beside that folder, outside the input, unless the path ends in a slash. Small helper types take
 * the place of the event receiver and the rules store.
 */
#include "sagaexport/service.h"

#include <zip.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "../support/fake_typst.h"
#include "../support/temp_dir.h"
#include "config/config.h"
#include "core/files.h"
#include "core/paths.h"
#include "fixtures.h"
#include "pdfexport/renderer.h"

using namespace norvane;
using namespace norvane::sagaexport;
namespace fs = std::filesystem;

namespace {

// Keeps events in order of arrival. The lock lets them come from several threads; the tests look
// at the list once the service call has returned.
struct Events : core::Emitter {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> got;
  void Emit(const std::string& n, const nlohmann::json& p) override {
    std::lock_guard lk(mu);
    got.emplace_back(n, p);
  }
};

// Rules kept in memory; a write can be made to fail.
struct MemRules : RulesStore {
  IncasariConfig cfg;
  // Returns a copy, so a test can change cfg between requests and the next read sees the new
  // rules.
  IncasariConfig SagaIncasari() override { return cfg; }
  core::Status SetSagaIncasari(const IncasariConfig& c) override {
    cfg = c;
    return {};
  }
  core::Status SetSagaIncasariGenereaza(bool on) override {
    cfg.Genereaza = on;
    return {};
  }
};

// A folder of its own for the stand-in Typst.
struct TempDirForTypst {
  // Makes the folder, parents included, but does not remove it, so it should lie inside a test's
  // temporary tree.
  explicit TempDirForTypst(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
  fs::path path;
};

// Each test starts with an empty Facturi/2025. The put here makes no folders, unlike the one for
// scan tests, so a test that writes elsewhere must create the place first.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "Facturi" / "2025");
  }
  void put(const fs::path& rel, const std::string& data) { ASSERT_TRUE(core::writeFileAtomic(root_ / rel, data)); }
  std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting gives the same list on each system.
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir tmp_;
  fs::path root_;
  core::Logger log_{[](std::string_view) {}};
  // A Service gets a pointer to these rules. As a fixture member they outlive the Service objects
  // local to a test body.
  MemRules rules_;
};

// The errors tell apart no scan at all and a scan that lacks the requested key, while a refresh
// with no scan succeeds with no rows. PickFolder fails because SetContext was not called. Without
// a rules store saving is refused, but reading still gives empty settings.
TEST_F(ServiceTest, SelectionErrorsAndEmptyRefresh) {
  Service svc(log_, nullptr, &rules_);
  auto before = svc.Generate({"x"}, false);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "nu există un folder scanat");
  auto rows = svc.RefreshSummaries();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  fixtures::Doc d;
  put("Facturi/2025/a.xml", fixtures::xml(d));
  ASSERT_TRUE(svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025")));
  auto none = svc.Generate({"not-in-scan"}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "nu a fost selectată nicio factură");
  EXPECT_EQ(svc.PickFolder().error().text(), "aplicația nu este inițializată");
  EXPECT_EQ(svc.RevealFile("").error().text(), "cale invalidă");
  Service noRules(log_, nullptr, nullptr);
  EXPECT_EQ(noRules.SaveIncasariSettings({}).error().text(), "setările nu pot fi salvate");
  EXPECT_EQ(noRules.SetGenereazaIncasari(true).error().text(), "setările nu pot fi salvate");
  EXPECT_TRUE(noRules.IncasariSettings().Firme.empty());
}

TEST_F(ServiceTest, OutputsLandBesideTheScannedTarget) {
  Service svc(log_, nullptr, &rules_);
  auto events = std::make_shared<Events>();
  core::AppContext ctx;
  ctx.emitter = events;
  svc.SetContext(ctx);
  fixtures::Doc d;
  put("Facturi/2025/a.xml", fixtures::xml(d));
  // Spaces around the path are trimmed, and the Folder returned shows the trimmed form.
  auto scan = svc.ScanPath("  " + core::pathToUtf8(root_ / "Facturi" / "2025") + "  ");
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(scan->Folder, core::pathToUtf8(root_ / "Facturi" / "2025"));
  EXPECT_FALSE(scan->IsFile);
  ASSERT_EQ(scan->Invoices.size(), 1u);
  // The same key given twice must not make the request fail.
  auto gen = svc.Generate({scan->Invoices[0].Key, scan->Invoices[0].Key}, false);
  ASSERT_TRUE(gen) << gen.error().text();
  EXPECT_EQ(fs::path(gen->CaleSaga).parent_path(), root_ / "Facturi");
  EXPECT_TRUE(fs::path(gen->CaleSaga).filename().string().starts_with("F_"));
  // The name carries the time of the request, so only its length is checked: 2 characters of
  // prefix, 8 for the date, an underscore, 6 for the time and 4 of extension make 21.
  EXPECT_EQ(fs::path(gen->CaleSaga).filename().string().size(), std::string("F_20250101_120000.xml").size());
  EXPECT_FALSE(gen->CuIncasari);
  ASSERT_EQ(events->got.size(), 2u);
  EXPECT_EQ(events->got[0].first, "sagaexport:progress");
  EXPECT_EQ(events->got[1].second, (nlohmann::json{{"done", 1}, {"total", 1}}));

  // A single file: outputs go into its folder; a trailing slash keeps the
  // folder itself as the place.
  auto file = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025" / "a.xml"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->IsFile);
  auto g2 = svc.Generate({file->Invoices[0].Key}, false);
  EXPECT_EQ(fs::path(g2->CaleSaga).parent_path(), root_ / "Facturi" / "2025");
  // The request for the single file has just written its XML into this folder, so this scan meets
  // that file as well as a.xml. The test therefore makes no claim on the number of rows and uses
  // the first one.
  auto slash = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025") + "/");
  ASSERT_TRUE(slash);
  auto g3 = svc.Generate({slash->Invoices[0].Key}, false);
  EXPECT_EQ(fs::path(g3->CaleSaga).parent_path(), root_ / "Facturi" / "2025");
}

TEST_F(ServiceTest, ReceiptsWrittenSkippedOrReportedInsideSuccess) {
  Service svc(log_, nullptr, &rules_);
  // The rule fits supplier RO123 and numbers that begin with FCT, and gives account 5311. A
  // payable amount of 0 is what marks an invoice as paid.
  rules_.cfg = {true, {{"RO123", "F", {{"emise", "FCT", "5311"}}}}};
  fixtures::Doc paid;
  paid.payable = "0";
  fixtures::Doc unpaid;
  unpaid.id = "FCT-2";
  put("Facturi/2025/paid.xml", fixtures::xml(paid));
  put("Facturi/2025/unpaid.xml", fixtures::xml(unpaid));
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025"));
  ASSERT_TRUE(scan);
  std::string paidKey, unpaidKey;
  for (auto& r : scan->Invoices) (r.Paid ? paidKey : unpaidKey) = r.Key;
  EXPECT_EQ(scan->Invoices[0].Paid ? scan->Invoices[0].ContIncasare : scan->Invoices[1].ContIncasare, "5311");

  auto onlyUnpaid = svc.Generate({unpaidKey}, true);
  ASSERT_TRUE(onlyUnpaid);
  // CuIncasari repeats what was asked, not what was written: it is true here although there was no
  // receipt and the path is empty.
  EXPECT_TRUE(onlyUnpaid->CuIncasari);
  EXPECT_EQ(onlyUnpaid->NrIncasari, 0);
  EXPECT_EQ(onlyUnpaid->CaleIncasari, "");

  auto both = svc.Generate({paidKey, unpaidKey}, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->NrIncasari, 1);
  ASSERT_FALSE(both->CaleIncasari.empty());
  auto sagaName = fs::path(both->CaleSaga).filename().string();
  auto incName = fs::path(both->CaleIncasari).filename().string();
  EXPECT_EQ(sagaName.substr(2), incName.substr(2));  // one stamp per request
  EXPECT_TRUE(fs::exists(both->CaleIncasari));

  // Rules changed: the refreshed rows follow.
  ASSERT_TRUE(svc.SaveIncasariSettings({false, {}}));
  auto rows = svc.RefreshSummaries();
  for (auto& r : *rows) EXPECT_EQ(r.ContIncasare, "");
}

TEST_F(ServiceTest, ReceiptsNameTakenAfterInvoiceFileGoesToTheNextFreeName) {
  // The rules are read after the invoice file is written and before the
  // receipts file: at that moment a folder is put in the way of the receipts
  // file's name, whatever the clock says.
  struct BlockingRules : MemRules {
    fs::path folder;
    // This runs on each read of the rules. As long as Facturi holds no F_ file, as during the
    // scan, it does nothing. Once F_20250101_120000.xml is there, it makes a folder named
    // I_20250101_120000.xml, and the x inside keeps a plain remove from clearing it. The new
    // folders appear in the directory being walked, which does no harm, since names in I_ fail the
    // test for F_.
    IncasariConfig SagaIncasari() override {
      for (auto& e : fs::directory_iterator(folder)) {
        std::string n = e.path().filename().string();
        std::error_code ec;  // a later request finds its own receipts file there
        if (n.starts_with("F_") && n.ends_with(".xml")) fs::create_directories(folder / ("I_" + n.substr(2)) / "x", ec);
      }
      return MemRules::SagaIncasari();
    }
  } rules;
  rules.folder = root_ / "Facturi";
  Service svc(log_, nullptr, &rules);
  rules.cfg = {true, {{"RO123", "F", {{"emise", "FCT", "5311"}}}}};
  fixtures::Doc paid;
  paid.payable = "0";
  put("Facturi/2025/paid.xml", fixtures::xml(paid));
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025"));
  ASSERT_TRUE(scan);
  // A taken name is never a failure: the receipts go under the next free one.
  auto gen = svc.Generate({scan->Invoices[0].Key}, true);
  ASSERT_TRUE(gen) << gen.error().text();
  EXPECT_TRUE(fs::exists(gen->CaleSaga));
  EXPECT_EQ(gen->NrIncasari, 1);
  EXPECT_EQ(gen->EroareIncasari, "");
  // Asks for a regular file, because the blocking folder would also pass a plain exists check.
  ASSERT_TRUE(fs::is_regular_file(gen->CaleIncasari)) << gen->CaleIncasari;
  EXPECT_TRUE(fs::path(gen->CaleIncasari).filename().string().starts_with("I_"));
  // Other files with the invoices already written: reported inside success.
  auto again = svc.Generate({scan->Invoices[0].Key}, true);
  ASSERT_TRUE(again);
  // Both requests may fall within one second and so share a stamp; even then the second must not
  // overwrite the files of the first.
  EXPECT_NE(again->CaleSaga, gen->CaleSaga);
  EXPECT_NE(again->CaleIncasari, gen->CaleIncasari);
}

TEST_F(ServiceTest, RequestsWithoutReceiptsWriteNoReceiptsFile) {
  Service svc(log_, nullptr, &rules_);
  rules_.cfg = {true, {{"RO123", "F", {{"emise", "FCT", "5311"}}}}};
  fixtures::Doc paid;
  paid.payable = "0";
  fixtures::Doc unpaid;
  unpaid.id = "FCT-2";
  put("Facturi/2025/paid.xml", fixtures::xml(paid));
  put("Facturi/2025/unpaid.xml", fixtures::xml(unpaid));
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025"));
  ASSERT_TRUE(scan);
  std::string paidKey, unpaidKey;
  for (auto& r : scan->Invoices) (r.Paid ? paidKey : unpaidKey) = r.Key;
  // Looks on the disk, in the folder where output of this scan lands, so a receipts file left
  // there would be seen even if the answer did not name it.
  auto receiptsFiles = [&] {
    std::vector<fs::path> out;
    for (auto& n : filesIn(root_ / "Facturi"))
      if (n.string().starts_with("I_")) out.push_back(n);
    return out;
  };
  // Not asked for, though a paid invoice would give a receipt.
  auto gen = svc.Generate({paidKey, unpaidKey}, false);
  ASSERT_TRUE(gen) << gen.error().text();
  EXPECT_TRUE(fs::exists(gen->CaleSaga));
  EXPECT_EQ(gen->CaleIncasari, "");
  EXPECT_TRUE(receiptsFiles().empty());
  // Asked for, with no receipt among the selection.
  auto none = svc.Generate({unpaidKey}, true);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->NrIncasari, 0);
  EXPECT_TRUE(receiptsFiles().empty());
}

TEST_F(ServiceTest, CombinedPDFProgressFollowsTheChunks) {
  TempDirForTypst d(root_ / "typst");
  testutil::FakeTypst typst(d.path);
  pdfexport::Renderer::Options o;
  o.typstPath = typst.path();
  o.chunkSize = 10;  // 25 invoices in three chunks, as 2,500 are with the real size
  Service svc(log_, std::make_shared<pdfexport::Renderer>(o), &rules_);
  auto events = std::make_shared<Events>();
  core::AppContext ctx;
  ctx.emitter = events;
  svc.SetContext(ctx);
  for (int i = 0; i < 25; ++i) {
    fixtures::Doc doc;
    doc.id = "FCT-" + std::to_string(i);
    // The number serves as the file name too, so the 25 files are 25 separate invoices and none is
    // dropped as a duplicate.
    put(fs::path("Facturi/2025") / (doc.id + ".xml"), fixtures::xml(doc));
  }
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025"));
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(scan->Invoices.size(), 25u);
  std::vector<std::string> keys;
  for (auto& r : scan->Invoices) keys.push_back(r.Key);
  {
    // The scan has sent progress events of its own under another name; they must go, since the
    // loop below accepts only pdfexport:progress.
    std::lock_guard lk(events->mu);
    events->got.clear();
  }
  auto pdf = svc.GeneratePDF(keys, true);
  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_TRUE(pdf->Combined);
  EXPECT_EQ(pdf->Written, 25);
  EXPECT_TRUE(fs::exists(pdf->OutputPath));
  EXPECT_EQ(typst.compiles(), (std::vector<int>{10, 10, 5}));
  // The total is not constant: it is 1 at the start and the end, and 3 while the chunks are made.
  // A listener has to take both numbers from each event.
  std::vector<std::pair<int, int>> progress;
  for (auto& [name, payload] : events->got) {
    ASSERT_EQ(name, "pdfexport:progress");
    progress.emplace_back(payload["done"].get<int>(), payload["total"].get<int>());
  }
  // Started, each chunk, finished.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 1}, {1, 3}, {2, 3}, {3, 3}, {1, 1}}));
}

TEST_F(ServiceTest, FailedRescanKeepsPreviousScan) {
  Service svc(log_, nullptr, &rules_);
  fixtures::Doc d;
  put("Facturi/2025/a.xml", fixtures::xml(d));
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025"));
  ASSERT_TRUE(scan);
  auto bad = svc.ScanPath(core::pathToUtf8(root_ / "missing"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("calea nu poate fi accesată: "));
  // The key from the first scan still works, so a scan that fails must not clear or replace the
  // one held.
  EXPECT_TRUE(svc.Generate({scan->Invoices[0].Key}, false));
}

TEST_F(ServiceTest, AtomicWriteLeavesNoTempAndUnwritablePlaceFails) {
  Service svc(log_, nullptr, &rules_);
  fixtures::Doc d;
  put("Facturi/2025/a.xml", fixtures::xml(d));
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "Facturi" / "2025" / "a.xml"));
  ASSERT_TRUE(scan);
  // The output folder disappears between the scan and the request.
  fs::remove_all(root_ / "Facturi" / "2025");
  // The invoice file is gone as well, yet the failure is one of writing: the request works from
  // what the scan kept. No temporary file may stay behind in the folder above.
  auto gen = svc.Generate({scan->Invoices[0].Key}, false);
  ASSERT_FALSE(gen);
  EXPECT_TRUE(gen.error().text().starts_with("nu s-a putut scrie fișierul: ")) << gen.error().text();
  for (auto& f : filesIn(root_ / "Facturi")) EXPECT_FALSE(f.string().starts_with(".saga-")) << f;
}

// The command line converts everything it finds in one pass, holding only the
// text of each invoice: its files must be those of a scan, a selection of
// every invoice and a generation, duplicates and receipts included.
TEST_F(ServiceTest, ConvertingEverythingWritesWhatScanAndGenerateWrite) {
  rules_.cfg = {true, {{"RO123", "F", {{"emise", "FCT", "5311"}}}}};
  // Both ways get the same four invoices and one broken file. FCT-7 and FCT-11 are paid and match
  // the rule, STORNO-1 is paid without a match and FCT-9 is unpaid, which gives the 2 receipts and
  // the 1 without an account checked below.
  std::vector<std::pair<std::string, std::string>> loose;
  fixtures::Doc notes;
  notes.id = "FCT-7";
  notes.dueDate = "2025-04-04";
  notes.notes = {" Plată în 30 de zile ", "Tab\there &amp; &lt;more&gt;"};
  notes.iban = "RO49AAAA1B31007593840000";
  notes.allowances = {{false, "10", "", "19"}};
  notes.payable = "0";  // paid, a rule matches
  loose.emplace_back("a.xml", fixtures::xml(notes));
  fixtures::Doc credit;
  credit.id = "STORNO-1";
  credit.creditNote = true;
  credit.currency = "EUR";
  credit.issueDate = "2025-01-02";
  credit.payable = "0";  // paid, no rule matches
  loose.emplace_back("b.xml", fixtures::xml(credit));
  fixtures::Doc unpaid;
  unpaid.id = "FCT-9";
  unpaid.supplierName = "Alt Furnizor";
  loose.emplace_back("c.xml", fixtures::xml(unpaid));
  // Delivered in an archive and saved loose as well: the loose copy is kept
  // with the archive's download index.
  fixtures::Doc twice;
  twice.id = "FCT-11";
  twice.payable = "0";
  loose.emplace_back("z_copy.xml", fixtures::xml(twice));
  loose.emplace_back("broken.xml", "nope");

  auto fill = [&](const fs::path& dir) {
    fs::create_directories(dir);
    for (const auto& [name, data] : loose) ASSERT_TRUE(core::writeFileAtomic(dir / name, data));
    int err = 0;
    zip_t* z = zip_open(core::pathToUtf8(dir / "F_654_x.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    std::vector<std::pair<std::string, std::string>> entries{
        {"987.xml", fixtures::xml(twice)}, {"988.xml", fixtures::xml(unpaid)}, {"semnatura_987.xml", "<Signature/>"}};
    for (const auto& [name, data] : entries) {
      // The source borrows the bytes, which is enough here because entries lives until after
      // zip_close.
      zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
      ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
  };
  // Two equal folders keep the runs apart: output goes to one and to two, so neither run finds a
  // name taken by the other.
  fill(root_ / "one" / "in");
  fill(root_ / "two" / "in");

  Service svc(log_, nullptr, &rules_);
  auto scan = svc.ScanPath(core::pathToUtf8(root_ / "one" / "in"));
  ASSERT_TRUE(scan) << scan.error().text();
  std::vector<std::string> keys;
  for (const auto& row : scan->Invoices) keys.push_back(row.Key);
  auto generated = svc.Generate(keys, true);
  ASSERT_TRUE(generated) << generated.error().text();

  ScanWarnings warnings;
  auto converted = svc.ConvertAllToSaga(core::pathToUtf8(root_ / "two" / "in"), true, warnings);
  ASSERT_TRUE(converted) << converted.error().text();

  // Compared as JSON, which covers the serialized fields in one step. The labels are relative to
  // the scanned folder, so the different parents do not show.
  EXPECT_EQ(nlohmann::json(warnings), nlohmann::json(scan->Warnings));
  // FCT-11 and FCT-9 are each both loose and in the archive.
  EXPECT_EQ(warnings.DuplicatesRemoved, 2);
  EXPECT_EQ(converted->NrIncasari, generated->NrIncasari);
  EXPECT_EQ(converted->NrFaraCont, generated->NrFaraCont);
  EXPECT_EQ(converted->NrIncasari, 2);
  EXPECT_EQ(converted->NrFaraCont, 1);
  // An unreadable file turns into a fixed text. The search for the download index below would not
  // find it there, so two missing invoice files cannot pass as equal.
  auto read = [](const std::string& path) { return core::readRegularFile(path, 1 << 20).value_or("(missing)"); };
  std::string saga = read(converted->CaleSaga);
  EXPECT_EQ(saga, read(generated->CaleSaga));
  EXPECT_NE(saga.find("<FacturaIndexDescarcareSPV>987</FacturaIndexDescarcareSPV>"), std::string::npos) << saga;
  EXPECT_EQ(read(converted->CaleIncasari), read(generated->CaleIncasari));
  EXPECT_EQ(fs::path(converted->CaleSaga).parent_path(), root_ / "two");

  // Without receipts, and with nothing to convert.
  auto plain = svc.ConvertAllToSaga(core::pathToUtf8(root_ / "two" / "in"), false, warnings);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->CuIncasari);
  // Leaving out the receipts must not change the invoice file by a single byte.
  EXPECT_EQ(read(plain->CaleSaga), saga);
  fs::create_directories(root_ / "empty");
  ASSERT_TRUE(core::writeFileAtomic(root_ / "empty" / "x.xml", "nope"));
  auto none = svc.ConvertAllToSaga(core::pathToUtf8(root_ / "empty"), true, warnings);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "nu a fost selectată nicio factură");
  // The warnings are filled in even when the conversion fails. The object has been through earlier
  // runs with a broken file, so a size of 1 shows that old messages are replaced, not added to.
  EXPECT_EQ(warnings.SkippedFiles.size(), 1u);
  auto missing = svc.ConvertAllToSaga(core::pathToUtf8(root_ / "missing"), true, warnings);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("calea nu poate fi accesată: "));
}

}  // namespace
