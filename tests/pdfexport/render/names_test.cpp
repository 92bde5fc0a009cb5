/*
 * Checks the renderer's free functions on plain values, with no Renderer built: file names,
 * duplicate numbering, concurrency, error classes, release detection and the JSON form of a
 * result. make() fills in the supplier's registered name and the invoice number, the two invoice
 * fields the naming tests vary. Expected strings are exact, so a change to a naming or message
 * rule has to be made in these tables too. The table loops stream the input into the failure text
 * to show which row broke.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdfexport/renderer.h"

namespace norvane::pdfexport {
namespace {

Invoice make(std::string supplier, std::string id) {
  Invoice inv;
  inv.UBL.AccountingSupplierParty.LegalEntity.RegistrationName = std::move(supplier);
  inv.UBL.ID = std::move(id);
  return inv;
}

// The two parts are joined by a space before the ends are trimmed: "...Dots SRL." and "F.1." give
// "Dots SRL. F.1", where the dot after SRL survives because it is no longer at an end. Forbidden
// and control characters become one hyphen apiece, while a no-break space counts as white space.
// When trimming leaves nothing, the name falls back to factura.pdf.
TEST(InvoiceFileName, Cases) {
  struct Case {
    std::string supplier, id, want;
  } cases[] = {
      {"ACME SRL", "F-1", "ACME SRL F-1.pdf"},
      {"  ACME   SRL ", " F-1 ", "ACME SRL F-1.pdf"},
      {"A/B: C", "X\\Y", "A-B- C X-Y.pdf"},
      {"Q\"u<o>t|e?s*", "1", "Q-u-o-t-e-s- 1.pdf"},
      {"Tab\there", "new\nline", "Tab-here new-line.pdf"},
      {"", "", "factura.pdf"},
      {" .. ", " . ", "factura.pdf"},
      {"...Dots SRL.", "F.1.", "Dots SRL. F.1.pdf"},
      {"Ştefan Ţurcanu SRL", "Ș-1", "Ştefan Ţurcanu SRL Ș-1.pdf"},
      {"Non\u00a0breaking", "1", "Non breaking 1.pdf"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(invoiceFileName(make(c.supplier, c.id)), c.want) << c.supplier << " | " << c.id;
  }
}

TEST(InvoiceFileName, LongNamesAreCutAt120Bytes) {
  // The limit covers the stem, not the extension: 200 letters plus " 1" are cut to 120 bytes,
  // which loses the number, and ".pdf" then makes 124.
  std::string name = invoiceFileName(make(std::string(200, 'a'), "1"));
  EXPECT_EQ(name, std::string(120, 'a') + ".pdf");

  // A cut inside a two-byte letter keeps the name valid UTF-8.
  std::string wide;
  // The leading "x" puts the two-byte letters at odd offsets, so byte 120 falls inside the
  // sixtieth letter. The cut backs up to 119 bytes: "x" and 59 whole letters, 118 bytes.
  for (int i = 0; i < 100; ++i) wide += "ă";
  name = invoiceFileName(make("x" + wide, "1"));
  std::string stem = name.substr(0, name.size() - 4);
  EXPECT_LE(stem.size(), 120u);
  EXPECT_EQ(stem, "x" + std::string(wide.substr(0, 118)));

  // White space left at the cut is dropped.
  name = invoiceFileName(make(std::string(119, 'b') + "   c", "1"));
  EXPECT_EQ(name, std::string(119, 'b') + ".pdf");
}

// Names are compared without regard to case, also for Ș and ș, but each keeps its own spelling.
// The count is shared by the case variants, so the third ACME name gets (3), not (2).
TEST(UniqueNames, LaterDuplicatesAreNumbered) {
  std::vector<std::string> in = {"ACME SRL F-1.pdf", "acme srl f-1.pdf", "Other.pdf", "ACME SRL F-1.pdf",
                                 "ȘTEFAN 1.pdf",     "ștefan 1.pdf",     "noext"};
  std::vector<std::string> want = {"ACME SRL F-1.pdf", "acme srl f-1 (2).pdf", "Other.pdf", "ACME SRL F-1 (3).pdf",
                                   "ȘTEFAN 1.pdf",     "ștefan 1 (2).pdf",     "noext"};
  EXPECT_EQ(uniqueNames(in), want);
}

TEST(UniqueNames, FromInvoices) {
  std::vector<Invoice> in = {make("ACME SRL", "F-1"), make("Acme SRL", "f-1"), make("", "")};
  std::vector<std::string> want = {"ACME SRL F-1.pdf", "Acme SRL f-1 (2).pdf", "factura.pdf"};
  EXPECT_EQ(uniqueNames(in), want);
}

// Half is rounded down and then held to the range: 7 gives 3, 64 gives 32 and so 4, and 0, an
// unknown processor count, gives 1.
TEST(RenderConcurrency, HalfTheProcessorsBetweenOneAndFour) {
  struct {
    unsigned cpus;
    int want;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {16, 4}, {64, 4}};
  for (auto c : cases) EXPECT_EQ(renderConcurrency(c.cpus), c.want) << c.cpus;
  EXPECT_GE(renderConcurrency(), 1);
  EXPECT_LE(renderConcurrency(), 4);
}

TEST(ResourceTrap, RecognisedByText) {
  EXPECT_TRUE(isResourceTrap(core::Error("compile pdf: wasm trap: unreachable")));
  EXPECT_TRUE(isResourceTrap(core::Error("compile pdf: typst ended by signal 6 (out of memory): x")));
  EXPECT_TRUE(isResourceTrap(core::Error("maximum memory size exceeded")));
  // This error has the same "compile pdf: " prefix as the first one, so the prefix alone must not
  // decide.
  EXPECT_FALSE(isResourceTrap(core::Error("compile pdf: error: unknown variable")));
}

// The minor number has to match as a whole: 0.1.0 and 0.100.0 resemble 0.10 but are refused. White
// space around the line is tolerated.
TEST(TypstRelease, OnlyTheReleasesTheTemplateIsWrittenFor) {
  struct Case {
    const char* line;
    std::optional<TypstRelease> want;
  } cases[] = {
      {"typst 0.10.0 (70ca0d25)", TypstRelease::V0_10},
      {"  typst 0.14.2 (typst.ts 0.7.0)\n", TypstRelease::V0_14},
      {"typst 0.11.0 (deadbeef)", std::nullopt},
      {"typst 0.1.0", std::nullopt},
      {"typst 0.100.0", std::nullopt},
      {"", std::nullopt},
      {"error: Module not found.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(typstRelease(c.line), c.want) << c.line;
}

TEST(TypstRelease, EachReleaseDefinesThePageNumbers) {
  for (auto r : {TypstRelease::V0_10, TypstRelease::V0_14}) {
    EXPECT_NE(pageNumbersSource(r).find("#let page-numbers(local-pages, index)"), std::string_view::npos);
  }
  EXPECT_NE(pageNumbersSource(TypstRelease::V0_10).find("locate(loc =>"), std::string_view::npos);
  EXPECT_NE(pageNumbersSource(TypstRelease::V0_14).find("context {"), std::string_view::npos);
}

TEST(ResultJSON, KeysAndEmptyFailures) {
  SeparateResult r;
  r.OutputPath = "/tmp/x";
  r.Written = 2;
  nlohmann::json j = r;
  // An empty list must be written as [], not null or left out. The keys come out alphabetically
  // because nlohmann::json sorts them.
  EXPECT_EQ(j.dump(), R"({"failures":[],"outputPath":"/tmp/x","written":2})");
  r.Failures = {"F-1: boom"};
  j = r;
  EXPECT_EQ(j["failures"][0], "F-1: boom");
}

}  // namespace
}  // namespace norvane::pdfexport
