/*
 * Renders hand-made records and real UBL invoices to PDF and checks the text, page counts, fonts
 * and page images read back from the result. The Render fixture prepares one Renderer, kept by
 * shared(), while tests that need other limits or another Typst program build their own. Records
 * go straight to compileJSON; invoices go through RenderOne, RenderCombined or RenderSeparate.
 * Shell scripts and a fake compiler take the place of Typst where cancellation, chunk sizes or
 * start-up errors are tested. Helpers record failures without stopping the test, so the first
 * message reported is usually the one that tells the cause.
 */
#include "pdfexport/renderer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/credit_note.h"
#include "../../support/fake_typst.h"
#include "core/files.h"
#include "pdf_tools.h"
#include "ubl/reader.h"

namespace norvane::pdfexport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace norvane::pdfexport::pdftest;

const fs::path kData = fs::path(NORVANE_TESTDATA_DIR) / "ubl-en16931";
const fs::path kFixtures = fs::path(NORVANE_SOURCE_DIR) / "tests/pdfexport/render/fixtures";

// Fixed, so that two renders being compared cannot differ by the date printed in the footer.
core::SysTime renderTime() {
  return core::fromLocal(2026, 12, 15, 12, 0, 0);
}

// A credit note is first rewritten as an invoice, so one reader serves both kinds and only the
// CreditNote flag remembers the difference. When reading fails, the failure is recorded and a
// default invoice is returned, so callers need not check for it.
Invoice load(const std::string& name, bool creditNote = false) {
  std::string xml = core::readFile(kData / name).value_or("");
  if (creditNote) xml = testutil::creditNoteAsInvoice(std::move(xml));
  auto inv = ubl::readInvoice(xml);
  EXPECT_TRUE(inv.has_value()) << name << ": " << (inv ? "" : inv.error().text());
  Invoice out;
  out.UBL = inv.value_or(ubl::Invoice{});
  out.CreditNote = creditNote;
  return out;
}

nlohmann::ordered_json fixture(const std::string& name) {
  return nlohmann::ordered_json::parse(core::readFile(kFixtures / name).value());
}

// pdftotext ends a page with a form feed, so the text after the last one is kept only if it is not
// blank: "a\fb\f" is two pages, not three. A blank page between two form feeds still counts, which
// keeps the indexes equal to page numbers.
std::vector<std::string> pages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t b = 0;
  for (std::size_t e; (e = text.find('\f', b)) != std::string::npos; b = e + 1) out.push_back(text.substr(b, e - b));
  if (b < text.size() && !std::all_of(text.begin() + long(b), text.end(), isspace)) out.push_back(text.substr(b));
  return out;
}

// White space runs collapsed, so that layout gaps do not matter.
std::string flat(const std::string& s) {
  return std::regex_replace(s, std::regex(R"(\s+)"), " ");
}

// Sets all four limits, so an argument left out is passed on as 0 and replaces the default of
// Renderer::Options. withTypst() leaves those defaults alone, which the chunk boundary test
// depends on.
Renderer::Options options(std::size_t chunk, std::uint64_t memory = 0, std::size_t batch = 0, int concurrency = 0) {
  Renderer::Options o;
  o.chunkSize = chunk;
  o.memoryLimit = memory;
  o.separateBatch = batch;
  o.concurrency = concurrency;
  return o;
}

Renderer::Options withTypst(fs::path p) {
  Renderer::Options o;
  o.typstPath = std::move(p);
  return o;
}

// One renderer for the whole suite: Typst starts once, as in the program.
Renderer& shared() {
  static Renderer r;
  return r;
}

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    // Preparing runs before each test on the same object. A fatal failure here makes gtest skip
    // the test body, so the tests do not go on to render with a Typst that could not be started.
    auto st = shared().Prepare(core::Context::background());
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  std::string one(const nlohmann::ordered_json& rec) {
    auto pdf = shared().compileJSON(core::Context::background(), rec, Renderer::Layout::One);
    EXPECT_TRUE(pdf.has_value()) << (pdf ? "" : pdf.error().text());
    return pdf.value_or("");
  }
};

// ---- the template on hand-made records ------------------------------------------

TEST_F(Render, FullRecordShowsEveryPart) {
  // The layout mode keeps the cells of a table row on one line, and flat() shrinks the column gaps
  // to single spaces. That is why whole rows, headings included, can be matched below as one
  // string.
  auto text = pdfText(one(fixture("full.json")));
  auto f = flat(text);
  // header, title, info grid
  EXPECT_THAT(f, HasSubstr("Ţesătoria Işalniţa SRL e-Factura FCT-2026/0042"));
  EXPECT_THAT(f, HasSubstr("Factură electronică — e-Factura E-FACTURA · ANAF"));
  for (auto s :
       {"NUMĂR", "TIP DOCUMENT", "MONEDĂ", "DATA EMITERII", "SCADENȚĂ", "REF. ANAF", "5012345678", "04.04.2026"}) {
    EXPECT_THAT(f, HasSubstr(s)) << s;
  }
  // party panels with Romanian letters in both forms
  EXPECT_THAT(f, HasSubstr("Ștefănești Construcții și Instalații SA"));
  EXPECT_THAT(f, HasSubstr("Formă juridică: Societate pe acțiuni"));
  EXPECT_THAT(f, HasSubstr("Nr. reg. com.: J40/1234/2020"));
  EXPECT_THAT(f, HasSubstr("Identificator: 0012"));
  EXPECT_THAT(f, HasSubstr("Email: office@stefanesti.ro"));
  EXPECT_THAT(f, HasSubstr("Adresă: Şoseaua Craiovei 12, Işalniţa"));
  // lines, with a description under the name and an open period
  EXPECT_THAT(f, HasSubstr("Nr. Denumire Perioadă Cant. U.M. Cotă TVA Preț unitar Valoare"));
  EXPECT_THAT(f, HasSubstr("2 Transport materiale 01.03.2026 – 31.03.2026 1 serviciu 19% (S) 850.0000 850.00"));
  EXPECT_THAT(f, HasSubstr("SKU-CEM-425"));
  EXPECT_THAT(f, HasSubstr("05.03.2026 – 12.5 h 9% (S) 120.0000 1500.00"));
  // VAT breakdown, totals, payment, notes, footer
  EXPECT_THAT(f, HasSubstr("Defalcare TVA"));
  EXPECT_THAT(f, HasSubstr("Categorie Cotă Motiv scutire Bază impozabilă TVA"));
  EXPECT_THAT(f, HasSubstr("IBAN: RO49AAAA1B31007593840000, RO66BACX0000001234567890"));
  EXPECT_THAT(f, HasSubstr("Termeni de plată: 30 de zile de la emitere"));
  // The three amounts agree with each other: 6250.00 plus 1037.50 is 7287.50. Keep that when
  // changing the fixture, since other tests expect the same payable amount.
  EXPECT_THAT(f, HasSubstr("Valoare fără TVA 6250.00 RON"));
  EXPECT_THAT(f, HasSubstr("Total TVA 1037.50 RON"));
  EXPECT_THAT(f, HasSubstr("DE PLATĂ 7287.50 RON"));
  EXPECT_THAT(f, HasSubstr("MENȚIUNI Plata se face în termen de 30 de zile."));
  EXPECT_THAT(f, HasSubstr("(şi cu ţ cedilă)"));
  EXPECT_THAT(f, HasSubstr("Pagina 1 / 1 Generat la 15.12.2026 Generat cu "));
  for (auto s : {"Reduceri", "Majorări", "Avans plătit", "ANULAT"}) EXPECT_THAT(f, Not(HasSubstr(s))) << s;
}

TEST_F(Render, OnlyTheEmbeddedFontsAreUsed) {
  auto fonts = pdfFonts(one(fixture("full.json")));
  ASSERT_FALSE(fonts.empty());
  // pdfFonts() has already dropped the subset tag, so the family name stands at the start. A
  // fallback font picked for a missing letter would show up here under its own name.
  for (auto& name : fonts) EXPECT_THAT(name, ::testing::StartsWith("IBMPlexSans")) << name;
}

TEST_F(Render, EmptyValuesLeaveTheirPlacesOut) {
  auto rec = fixture("full.json");
  rec["due_date"] = "";
  rec["anaf_ref"] = "";
  rec["tax_breakdown"] = nlohmann::ordered_json::array();
  rec["notes"] = nlohmann::ordered_json::array();
  rec["ibans"] = nlohmann::ordered_json::array();
  rec["payment_terms"] = "";
  rec["totals"]["total_tax"] = "";
  // Both parties have to be cleared: a value left in one panel would still print its label, and
  // the search below covers the whole document.
  for (auto* who : {"supplier", "customer"}) {
    rec[who]["email"] = "";
    rec[who]["phone"] = "";
  }
  rec["lines"][0]["desc"] = "";
  auto f = flat(pdfText(one(rec)));
  for (auto s : {"SCADENȚĂ", "REF. ANAF", "Defalcare TVA", "MENȚIUNI", "IBAN", "Termeni de plată", "Total TVA", "Email",
                 "Telefon", "SKU-CEM-425"}) {
    EXPECT_THAT(f, Not(HasSubstr(s))) << s;
  }
  // the remaining info pairs close up: the issue date follows the currency
  EXPECT_THAT(f, HasSubstr("NUMĂR TIP DOCUMENT MONEDĂ FCT-2026/0042 380 RON DATA EMITERII 05.03.2026"));
  EXPECT_THAT(f, HasSubstr("DE PLATĂ 7287.50 RON"));
}

TEST_F(Render, OptionalTotalsShowWhenPresent) {
  auto rec = fixture("full.json");
  rec["totals"]["allowance"] = "10.00";
  rec["totals"]["charge"] = "2.50";
  rec["totals"]["prepaid"] = "100.00";
  rec["currency"] = "EUR";
  auto f = flat(pdfText(one(rec)));
  EXPECT_THAT(f, HasSubstr("Reduceri 10.00 EUR"));
  EXPECT_THAT(f, HasSubstr("Majorări 2.50 EUR"));
  EXPECT_THAT(f, HasSubstr("Avans plătit 100.00 EUR"));
  // The payable amount is printed as the record gives it, not worked out by the template. Applying
  // the three new amounts to 7287.50 would give 7180.00, yet the old figure is still expected, now
  // in EUR.
  EXPECT_THAT(f, HasSubstr("DE PLATĂ 7287.50 EUR"));
}

TEST_F(Render, CancelledMarkOnEveryPage) {
  auto rec = fixture("full.json");
  rec["cancelled"] = true;
  // A copy, not a reference: the array grows in the loop, and a reference into it could be left
  // dangling.
  auto line = rec["lines"][0];
  for (int i = 0; i < 80; ++i) rec["lines"].push_back(line);
  // The rotated word reads back whole only in reading order.
  auto ps = pages(pdfText(one(rec), /*layout=*/false));
  // Guards the loop below, which would prove nothing about later pages if the extra lines still
  // fitted on one.
  ASSERT_GE(ps.size(), 2u);
  for (auto& p : ps) EXPECT_THAT(p, HasSubstr("ANULAT"));
}

// Unlike the test with empty values, the keys are removed altogether. The template has to supply a
// default for each of them, and a missing total_tax then hides its row just as an empty one does.
TEST_F(Render, KeysWithDefaultsMayBeMissing) {
  auto rec = fixture("full.json");
  for (auto* k : {"accent", "font", "cancelled", "company_name", "doc_label", "generated", "anaf_ref", "payment_terms",
                  "has_watermark"}) {
    rec.erase(k);
  }
  for (auto* k : {"total_tax", "allowance", "charge", "prepaid"}) rec["totals"].erase(k);
  auto f = flat(pdfText(one(rec)));
  EXPECT_THAT(f, HasSubstr("DE PLATĂ 7287.50 RON"));
  EXPECT_THAT(f, Not(HasSubstr("Total TVA")));
}

TEST_F(Render, MissingRequiredKeyFailsTheCompile) {
  auto rec = fixture("full.json");
  rec.erase("totals");
  auto pdf = shared().compileJSON(core::Context::background(), rec, Renderer::Layout::One);
  ASSERT_FALSE(pdf.has_value());
  EXPECT_THAT(pdf.error().text(), ::testing::StartsWith("compile pdf: "));
  // A faulty record must not be classed as a lack of resources, although both kinds of error can
  // begin with "compile pdf: ".
  EXPECT_FALSE(isResourceTrap(pdf.error()));
}

TEST_F(Render, PageNumbersAndHeaderOnEveryPage) {
  auto rec = fixture("full.json");
  auto line = rec["lines"][2];
  for (int i = 0; i < 120; ++i) rec["lines"].push_back(line);
  auto ps = pages(pdfText(one(rec)));
  // Three pages at least, so that one of them is neither the first nor the last.
  ASSERT_GE(ps.size(), 3u);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    // The space at the end of the pattern matters: without it "/ 1" would also match a total of
    // 12.
    EXPECT_THAT(flat(ps[i]), HasSubstr(fmt::format("Pagina {} / {} ", i + 1, ps.size()))) << i;
    EXPECT_THAT(ps[i], HasSubstr("Ţesătoria Işalniţa SRL")) << i;
    EXPECT_THAT(ps[i], HasSubstr("Generat la 15.12.2026")) << i;
  }
}

// ---- invoices from real UBL files --------------------------------------------------

TEST_F(Render, RealInvoices) {
  // An empty customer means that the registered name read from the file is expected; the first row
  // gives the text to look for instead. creditNote selects both the way the file is loaded and the
  // title that must appear.
  struct Case {
    std::string file;
    std::string payable;
    std::string customer;
    bool creditNote = false;
  } cases[] = {
      {"ubl-tc434-example1.xml", "DE PLATĂ 250.33 EUR", "ODIN 59"},
      {"guide-example2.xml", "DE PLATĂ 801.78 NOK", ""},
      {"BIS3_Invoice_negativ.XML", "DE PLATĂ -782179.43 DKK", ""},
      {"ubl-tc434-creditnote1.xml", "DE PLATĂ 100.11 EUR", "", true},
      {"FT G2G_TD01 con Allegato, Bonifico e Split Payment.xml", "DE PLATĂ 1246.00 EUR", ""},
  };
  for (auto& c : cases) {
    auto inv = load(c.file, c.creditNote);
    auto pdf = shared().RenderOne(core::Context::background(), inv, renderTime());
    ASSERT_TRUE(pdf.has_value()) << c.file << ": " << pdf.error().text();
    auto text = pdfText(*pdf);
    auto f = flat(text);
    EXPECT_THAT(f, HasSubstr(c.payable)) << c.file;
    EXPECT_THAT(f, HasSubstr(c.creditNote ? "Notă de credit — e-Factura" : "Factură electronică — e-Factura"))
        << c.file;
    EXPECT_THAT(f, HasSubstr("Defalcare TVA")) << c.file;
    std::string customer =
        c.customer.empty() ? inv.UBL.AccountingCustomerParty.LegalEntity.RegistrationName : c.customer;
    auto ps = pages(text);
    for (std::size_t i = 0; i < ps.size(); ++i) {
      // The name is flattened as well, because white space runs inside it would not survive in the
      // flattened page text.
      EXPECT_THAT(flat(ps[i]), HasSubstr(flat(customer))) << c.file << " page " << i + 1;
      EXPECT_THAT(flat(ps[i]), HasSubstr(fmt::format("Pagina {} / {} ", i + 1, ps.size()))) << c.file;
    }
  }
}

TEST_F(Render, NotesOfTheInvoiceAreShown) {
  auto pdf = shared().RenderOne(core::Context::background(), load("ubl-tc434-example1.xml"), renderTime());
  ASSERT_TRUE(pdf.has_value());
  auto f = flat(pdfText(*pdf));
  EXPECT_THAT(f, HasSubstr("MENȚIUNI"));
  EXPECT_THAT(f, HasSubstr("Alle leveringen zijn franco."));
}

// Copies with numbers of their own (Typst would share the layout of equal
// invoices).
std::vector<Invoice> copies(const Invoice& inv, int n) {
  std::vector<Invoice> out(std::size_t(n), inv);
  for (int i = 0; i < n; ++i) out[std::size_t(i)].UBL.ID += fmt::format("-{}", i);
  return out;
}

// ---- combined documents ---------------------------------------------------------------

std::vector<Invoice> three() {
  return {load("ubl-tc434-example1.xml"), load("guide-example2.xml"), load("ubl-tc434-example8.xml")};
}

TEST_F(Render, CombinedHasEveryInvoiceInOrderWithRunningPageNumbers) {
  auto invs = three();
  int sum = 0;
  // Rendered alone, each invoice shows how many pages it needs. As invoices start on a new page in
  // the combined document, the sum is both its page count and the total printed in its footers.
  for (auto& inv : invs) sum += pdfPages(shared().RenderOne(core::Context::background(), inv, renderTime()).value());
  int calls = 0;
  auto pdf = shared().RenderCombined(core::Context::background(), invs, renderTime(), [&](int, int) { ++calls; });
  ASSERT_TRUE(pdf.has_value()) << pdf.error().text();
  EXPECT_EQ(calls, 0);  // one chunk: no progress
  EXPECT_EQ(pdfPages(*pdf), sum);
  auto ps = pages(pdfText(*pdf));
  ASSERT_EQ(int(ps.size()), sum);
  for (int i = 0; i < sum; ++i) EXPECT_THAT(flat(ps[i]), HasSubstr(fmt::format("Pagina {} / {} ", i + 1, sum)));
  // each invoice starts on a new page, in order
  auto f = flat(pdfText(*pdf));
  // The search text is the page header, the words "e-Factura" followed by the invoice number, and
  // find() returns its first occurrence. Comparing the three positions therefore compares where
  // the invoices begin.
  auto a = f.find("e-Factura " + invs[0].UBL.ID), b = f.find("e-Factura " + invs[1].UBL.ID),
       c = f.find("e-Factura " + invs[2].UBL.ID);
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(Render, CombinedInChunksReportsProgressAndMerges) {
  // Three invoices at two per chunk make chunks of 2 and 1, so progress is reported as (1, 2) and
  // then (2, 2). With a single chunk, as in the test above, the callback is not called at all.
  Renderer r(options(2));
  auto invs = three();
  std::vector<std::pair<int, int>> calls;
  auto pdf = r.RenderCombined(core::Context::background(), invs, renderTime(),
                              [&](int d, int n) { calls.emplace_back(d, n); });
  ASSERT_TRUE(pdf.has_value()) << pdf.error().text();
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  auto whole = shared().RenderCombined(core::Context::background(), invs, renderTime());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(pdfPages(*pdf), pdfPages(*whole));
  auto f = flat(pdfText(*pdf));
  // These two invoices lie on either side of the seam: index 1 ends the first chunk and index 2 is
  // the second. Their order shows that the parts were merged in sequence.
  EXPECT_LT(f.find("e-Factura " + invs[1].UBL.ID), f.find("e-Factura " + invs[2].UBL.ID));
}

// Both calls must report an empty selection as an error with the same text, rather than return an
// empty document or a result with nothing written.
TEST_F(Render, EmptyListsAreRefused) {
  auto c = shared().RenderCombined(core::Context::background(), {}, renderTime());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "nu a fost selectată nicio factură");
  TempDir out;
  auto s = shared().RenderSeparate(core::Context::background(), {}, out.path + "/x", renderTime());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "nu a fost selectată nicio factură");
}

TEST_F(Render, OutOfMemoryGivesTheUsersMessage) {
  // Enough address space for Typst to start, far too little to lay out
  // hundreds of invoices.
  Renderer::Options small = options(400, 64ull << 20);
  Renderer r(small);
  auto invs = copies(load("ubl-tc434-example1.xml"), 400);
  auto pdf = r.RenderCombined(core::Context::background(), invs, renderTime());
  ASSERT_FALSE(pdf.has_value());
  EXPECT_THAT(pdf.error().text(),
              ::testing::StartsWith("motorul PDF a rămas fără memorie la 400 facturi; încearcă „PDF separate\""));

  // Halving the chunk size makes two parts out of the same 400 invoices. The first part already
  // fails, so the message starts with "partea 1 din 2" and counts the 200 invoices of that part,
  // not the whole selection.
  small.chunkSize = 200;
  Renderer r2(small);
  pdf = r2.RenderCombined(core::Context::background(), invs, renderTime());
  ASSERT_FALSE(pdf.has_value());
  EXPECT_THAT(pdf.error().text(),
              ::testing::StartsWith("partea 1 din 2: motorul PDF a rămas fără memorie la 200 facturi"));
}

// ---- separate files ---------------------------------------------------------------------

TEST_F(Render, SeparateFilesMatchTheSingleRender) {
  auto invs = three();
  invs.push_back(load("ubl-tc434-example1.xml"));  // same supplier and number as the first
  invs.push_back(load("guide-example3.xml"));
  TempDir out;
  // Neither "a" nor "b" exists yet, so the call has to create the parent folder as well.
  fs::path dir = fs::path(out.path) / "a" / "b";
  // Five invoices exceed the batch size of 3, so the work is split while up to two tasks may run.
  Renderer r(options(1000, 0, 3, 2));
  std::vector<std::pair<int, int>> calls;
  auto res = r.RenderSeparate(core::Context::background(), invs, dir, renderTime(),
                              [&](int d, int n) { calls.emplace_back(d, n); });
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->OutputPath, dir.string());
  EXPECT_EQ(res->Written, 5);
  EXPECT_TRUE(res->Failures.empty());
  ASSERT_EQ(calls.size(), 5u);
  // Progress must count from 1 to 5 in order even with a concurrency of 2. The callback appends to
  // an unlocked vector, so the test also relies on calls that do not overlap.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(calls[i], std::make_pair(i + 1, 5));

  struct stat st = {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0755 for the folder, 0644 for
  // the files.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Names depend on the whole list and its order. Running uniqueNames() on the same list gives the
  // file written for each index; index 3 repeats index 0 and so gets (2).
  auto names = uniqueNames(invs);
  EXPECT_THAT(names[3], HasSubstr(" (2).pdf"));
  for (std::size_t i = 0; i < invs.size(); ++i) {
    fs::path file = dir / names[i];
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto got = core::readFile(file).value();
    auto want = shared().RenderOne(core::Context::background(), invs[i], renderTime()).value();
    // Cut out of a shared Typst run, the file still is the document the
    // single render gives: same pages, same text, its own page numbers.
    EXPECT_EQ(pdfText(got), pdfText(want)) << names[i];
    // Equal text does not prove equal drawing, so the pages are also compared pixel by pixel at a
    // low resolution.
    EXPECT_EQ(pdfImages(got), pdfImages(want)) << names[i];
  }
}

TEST_F(Render, SeparateCollectsWriteFailures) {
  auto invs = three();
  TempDir out;
  auto names = uniqueNames(invs);
  // A folder where the second file should go makes that write fail.
  fs::create_directories(fs::path(out.path) / names[1]);
  auto res = shared().RenderSeparate(core::Context::background(), invs, out.path, renderTime());
  ASSERT_TRUE(res.has_value()) << res.error().text();
  // One blocked file does not fail the call: the other two are written, and the failure entry
  // starts with the invoice number and mentions the file name.
  EXPECT_EQ(res->Written, 2);
  ASSERT_EQ(res->Failures.size(), 1u);
  EXPECT_THAT(res->Failures[0],
              ::testing::AllOf(::testing::StartsWith(invs[1].UBL.ID + ": "), ::testing::HasSubstr(names[1])));

  // Nothing written and a write failure: the whole call fails.
  TempDir out2;
  // Here a folder blocks each of the target names, so nothing can be written. The call then
  // returns an error instead of a result that lists three failures.
  for (auto& n : names) fs::create_directories(fs::path(out2.path) / n);
  res = shared().RenderSeparate(core::Context::background(), invs, out2.path, renderTime());
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().text(), ::testing::StartsWith("nu s-a putut scrie niciun PDF: "));
}

TEST_F(Render, SeparateStopsWhenTheContextIsDone) {
  auto [ctx, cancel] = core::Context::background().withCancel();
  // Cancelled before the call begins, so no PDF may be written. The output folder is still
  // expected, which fixes the order: it is created before the cancellation ends the work.
  cancel();
  TempDir out;
  fs::path dir = fs::path(out.path) / "out";
  auto res = shared().RenderSeparate(ctx, three(), dir, renderTime());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(core::ErrCanceled));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Render, CancellingBetweenChunksSkipsTheRest) {
  auto invs = copies(load("ubl-tc434-example1.xml"), 60);
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::atomic<bool> cancelled{false};
  // Sixty invoices at 20 per chunk make three chunks, so two are still to come when the first
  // progress call cancels. The error must be ErrCanceled itself, not a compile error caused by the
  // stopped child.
  Renderer r(options(20));
  // The first chunk's progress call cancels; the second chunk's compile ends.
  auto pdf = r.RenderCombined(ctx, invs, renderTime(), [&](int, int) {
    cancel();
    cancelled = true;
  });
  ASSERT_FALSE(pdf.has_value());
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(pdf.error().is(core::ErrCanceled)) << pdf.error().text();
}

// A Typst that tells the test its process id through a FIFO as it starts
// compiling (the open blocks until the test reads), then runs `compile`.
// The version probe is answered without the FIFO.
fs::path announcingTypst(const fs::path& dir, const fs::path& fifo, const std::string& compile) {
  fs::path script = dir / "typst";
  // The shell writes its own process id and then uses exec, which replaces the shell but keeps the
  // id, so the number announced is that of the compiler. The version line has to name a release
  // that Prepare accepts. The temporary stream closes at the end of the statement, before the
  // script can be run; Linux refuses to execute a file still open for writing.
  std::ofstream(script) << "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo 'typst 0.10.0 (announcing)'; exit 0; fi\n"
                           "echo $$ > '"
                        << fifo.string() << "'\n"
                        << "exec " << compile << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Runs `render` on a task of its own; once the child has announced itself,
// cancels and waits for the call. Returns the call's outcome and the
// child's process id (0 when the call ended before any child started).
template <class F>
std::pair<core::Result<std::string>, pid_t> cancelOnceStarted(const fs::path& fifo, F render) {
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::optional<core::Result<std::string>> got;
  // The task holds its own copy of the context, while cancel stays with the calling thread.
  std::thread task([&, ctx = ctx] {
    got = render(ctx);
    // Wakes the read below if no child ever opened the FIFO.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  std::string announced;
  {
    std::ifstream in(fifo);  // blocks until the child (or the task) opens it
    std::getline(in, announced);
  }
  // Cancelling waits until the line has arrived, so a child that announced itself had already
  // started. The join must come before got is read, because the task fills it in.
  cancel();
  task.join();
  pid_t pid = announced.empty() ? 0 : static_cast<pid_t>(std::stol(announced));
  return {std::move(*got), pid};
}

TEST_F(Render, CancellingStopsARunningCompile) {
  TempDir d;
  fs::path fifo = fs::path(d.path) / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The real Typst on a record long enough that its compile is under way
  // when the cancellation comes.
  auto rec = fixture("full.json");
  auto line = rec["lines"][0];
  for (int i = 0; i < 2000; ++i) rec["lines"].push_back(line);
  // The single quotes keep a path with spaces in one piece, and "$@" hands the renderer's
  // arguments on to the real Typst unchanged.
  fs::path typst = announcingTypst(d.path, fifo, "'" + shared().typstPath().string() + "' \"$@\"");
  Renderer r(withTypst(typst));
  ASSERT_TRUE(r.Prepare(core::Context::background()));
  auto [pdf, pid] =
      cancelOnceStarted(fifo, [&](const core::Context& ctx) { return r.compileJSON(ctx, rec, Renderer::Layout::One); });
  ASSERT_NE(pid, 0) << (pdf ? "compiled" : pdf.error().text());
  ASSERT_FALSE(pdf.has_value());
  EXPECT_TRUE(pdf.error().is(core::ErrCanceled)) << pdf.error().text();
  // Killed and reaped: no such process any more, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Render, CancellingEndsACompileThatWouldNeverFinish) {
  // A compiler that never finishes: the call can only return because the
  // cancellation killed it, so returning at all is the proof of promptness.
  TempDir d;
  fs::path fifo = fs::path(d.path) / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The command leaves out "$@", so the compile arguments are dropped; sleep would reject them and
  // exit.
  Renderer r(withTypst(announcingTypst(d.path, fifo, "/bin/sleep infinity")));
  // Preparing first gets the version probe out of the way, so the cancellation falls on the
  // compile and not on start-up.
  ASSERT_TRUE(r.Prepare(core::Context::background()));
  auto [pdf, pid] = cancelOnceStarted(fifo, [&](const core::Context& ctx) {
    return r.RenderCombined(ctx, copies(load("ubl-tc434-example1.xml"), 3), renderTime());
  });
  ASSERT_NE(pid, 0) << (pdf ? "compiled" : pdf.error().text());
  ASSERT_FALSE(pdf.has_value());
  EXPECT_TRUE(pdf.error().is(core::ErrCanceled)) << pdf.error().text();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RenderChunks, AThousandInvoicesPerCompileAndTheBoundaryHolds) {
  EXPECT_EQ(Renderer::Options{}.chunkSize, 1000u);
  TempDir d;
  testutil::FakeTypst typst(d.path);
  Renderer r(withTypst(typst.path()));  // the default chunk size
  const Invoice inv = load("ubl-tc434-example1.xml");
  struct Case {
    int invoices;
    std::vector<int> compiles;
    std::vector<std::pair<int, int>> progress;
  };
  // The two sides of the limit: 1000 invoices are one compile without progress calls, while 1001
  // become compiles of 1000 and 1, reported as (1, 2) and (2, 2).
  const Case cases[] = {
      {1000, {1000}, {}},
      {1001, {1000, 1}, {{1, 2}, {2, 2}}},
  };
  for (const auto& c : cases) {
    // The fake compiler and the renderer serve both cases, so the recorded compiles have to be
    // cleared or the second case would see those of the first.
    typst.reset();
    std::vector<std::pair<int, int>> progress;
    auto pdf = r.RenderCombined(core::Context::background(), copies(inv, c.invoices), renderTime(),
                                [&](int done, int total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(pdf.has_value()) << c.invoices << ": " << pdf.error().text();
    EXPECT_EQ(typst.compiles(), c.compiles) << c.invoices;
    EXPECT_EQ(progress, c.progress) << c.invoices;
    // Each stand-in compile is one page: the parts were merged in full.
    EXPECT_EQ(pdfPages(*pdf), static_cast<int>(c.compiles.size())) << c.invoices;
  }
}

// ---- initialisation ------------------------------------------------------------------------

TEST(RenderInit, MissingTypstIsAnInitialisationFailure) {
  Renderer r(withTypst("/nonexistent/typst"));
  auto st = r.Prepare(core::Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("init typst compiler: typst not found at /nonexistent/typst"));
  // remembered, and returned by the render calls
  auto again = r.RenderOne(core::Context::background(), Invoice{}, renderTime());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), st.error().text());
}

TEST(RenderInit, WrongTypstVersionIsRefused) {
  TempDir d;
  fs::path fake = fs::path(d.path) / "typst";
  {
    // The inner block closes the stream, so the script is complete on disk and no longer open for
    // writing when Prepare runs it.
    std::ofstream o(fake);
    o << "#!/bin/sh\necho 'typst 0.11.0 (deadbeef)'\n";
  }
  fs::permissions(fake, fs::perms(0755));
  Renderer r(withTypst(fake));
  auto st = r.Prepare(core::Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("is not typst 0.10"));
  EXPECT_THAT(st.error().text(), HasSubstr("typst 0.11.0"));
}

TEST(RenderInit, CloseRemovesThePrivateFolder) {
  TempDir tmp;
  // Set after tmp exists and before the Renderer is built. The standard library looks up TMPDIR
  // for its temporary folder, so whatever the renderer makes lands in tmp, where it can be
  // counted.
  ASSERT_EQ(setenv("TMPDIR", tmp.path.c_str(), 1), 0);
  Renderer r;
  ASSERT_TRUE(r.Prepare(core::Context::background()).has_value());
  EXPECT_EQ(r.typstPath().filename(), "typst");
  std::vector<fs::path> made;
  for (auto& e : fs::directory_iterator(tmp.path)) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  // The owner alone has access, mode 0700, so other users cannot read or replace what lies inside.
  EXPECT_EQ((fs::status(made[0]).permissions() & fs::perms::all), fs::perms::owner_all);
  ASSERT_TRUE(r.Close(core::Context::background()).has_value());
  EXPECT_TRUE(fs::is_empty(tmp.path));
  // The variable belongs to the whole process, and tmp is removed at the end of this test; later
  // tests would otherwise look for a folder that is gone.
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace norvane::pdfexport
