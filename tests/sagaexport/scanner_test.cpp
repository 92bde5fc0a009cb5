/*
 * Runs the scanner over small folders built for each case and compares the invoices, warnings,
 * labels and order that come back. The scan tests write loose files and archives through the
 * fixture, then read one result object holding both the invoices and the warnings. Tests of the
 * read limits also call the single-file and archive readers directly, so that they can pass small
 * limits, and the helper tests work on plain strings. Labels are relative to the scanned folder,
 * and an archive entry is shown after its archive's name. The last test reads a shared document
 * folder instead of making its own.
 */
#include "sagaexport/scanner.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "fixtures.h"
#include "scan_test.h"

using namespace norvane;
using namespace norvane::sagaexport;
namespace fs = std::filesystem;

namespace {

// Two copies of one invoice become a single row that mixes both sources. The loose copy supplies
// the label and leaves the SPV index empty, but the download index 987 is carried over from the
// archive entry's name. An archive counts as one file read, and its signature entry gives no skip
// message.
TEST_F(ScanTest, LooseFileWinsOverArchiveAndKeepsDownloadIndex) {
  fixtures::Doc d;
  zipOf("F_654_x.zip", {{"987.xml", fixtures::xml(d)}, {"semnatura_987.xml", "<Signature/>"}});
  put("loose.xml", fixtures::xml(d));
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->invoices.size(), 1u);
  const auto& p = r->invoices[0];
  EXPECT_EQ(p.SourceFile, "loose.xml");
  EXPECT_EQ(p.Duplicates, 1);
  EXPECT_EQ(p.DownloadIndex, "987");
  EXPECT_EQ(p.SPVIndex, "");
  EXPECT_FALSE(p.fromArchive);
  EXPECT_EQ(r->warnings.DuplicatesRemoved, 1);
  EXPECT_EQ(r->warnings.FilesRead, 2);
  EXPECT_TRUE(r->warnings.SkippedFiles.empty());
  EXPECT_EQ(p.Key, "123|FCT-1");
}

// Folders and files named with Romanian letters and spaces are read under
// those names, loose or in an archive, and labelled with them.
TEST_F(ScanTest, RomanianLettersAndSpacesInNames) {
  fixtures::Doc d;
  put(core::pathFromUtf8("Anul 2025 ță") / core::pathFromUtf8("factură ă.xml"), fixtures::xml(d));
  d.id = "FCT-2";
  zipOf(core::pathFromUtf8("arhivă ș.zip"), {{"988.xml", fixtures::xml(d)}});
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r) << r.error().text();
  // The streamed text is evaluated only when the check fails, so index 0 is never taken from an
  // empty list.
  EXPECT_TRUE(r->warnings.SkippedFiles.empty()) << r->warnings.SkippedFiles[0];
  ASSERT_EQ(r->invoices.size(), 2u);
  // Sorted here so that the check rests on the labels alone and not on the order of the invoices.
  std::vector<std::string> labels{r->invoices[0].SourceFile, r->invoices[1].SourceFile};
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Anul 2025 ță/factură ă.xml", "arhivă ș.zip > 988.xml"}));
  auto one = Scanner().ScanPath(core::pathToUtf8(dir_ / core::pathFromUtf8("Anul 2025 ță")));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->invoices.size(), 1u);
}

// An entry's own folder is dropped from its label, so sub/987.xml is shown as 987.xml. Both copies
// come from archives, so neither is preferred for its kind and the first one met stays, with both
// of its indexes: 654 from the archive's name and 987 from the entry's.
TEST_F(ScanTest, ArchiveEntryLabelsAndIndexes) {
  fixtures::Doc d;
  zipOf("F_654_x.zip", {{"sub/987.xml", fixtures::xml(d)}, {"readme.txt", "x"}});
  zipOf("sub/F_111_y.zip", {{"12.xml", fixtures::xml(d)}});  // same invoice, later label
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->invoices.size(), 1u);
  EXPECT_EQ(r->invoices[0].SourceFile, "F_654_x.zip > 987.xml");
  EXPECT_EQ(r->invoices[0].SPVIndex, "654");
  EXPECT_EQ(r->invoices[0].DownloadIndex, "987");
  EXPECT_EQ(r->invoices[0].Duplicates, 1);
}

TEST_F(ScanTest, EncodingsCreditNotesAndSkips) {
  fixtures::Doc a;
  a.id = "A1";
  put("bom.xml", "\xEF\xBB\xBF" + fixtures::xml(a));
  fixtures::Doc b;
  b.id = "B1";
  // Each of these bytes would open a multi-byte sequence in UTF-8, but a space or a tag follows,
  // so the text is not valid UTF-8 and has to be read as Windows-1252.
  b.supplierName = "Societatea \xE2 \xEE";  // Windows-1252 bytes: â î
  std::string cp = fixtures::xml(b);
  put("cp1252.xml", cp);
  fixtures::Doc c;
  c.id = "C1";
  c.creditNote = true;
  put("credit.xml", fixtures::xml(c));
  put("notes.txt", "ignored");
  put("bad.XML", "<Invoice>not closed");
  fixtures::Doc noID;
  noID.id = "  ";
  put("noid.xml", fixtures::xml(noID));
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  // notes.txt is not a candidate and is not counted, while bad.XML is, since the extension is
  // matched without regard to case. The five files split into three invoices and two skips.
  EXPECT_EQ(r->warnings.FilesRead, 5);
  ASSERT_EQ(r->invoices.size(), 3u);
  for (const auto& p : r->invoices) {
    if (p.Invoice->ID == "B1") {
      EXPECT_EQ(p.Invoice->AccountingSupplierParty.LegalEntity.RegistrationName, "Societatea â î");
    }
    if (p.Invoice->ID == "C1") {
      EXPECT_TRUE(p.CreditNote);
      ASSERT_EQ(p.Invoice->InvoiceLines.size(), 1u);
      // A credit note gives its quantity under another element name, so finding 1 here shows that
      // its lines went through the rewrite to invoice form.
      EXPECT_EQ(p.Invoice->InvoiceLines[0].InvoicedQuantity.Value, ubl::Decimal(1));
    } else {
      EXPECT_FALSE(p.CreditNote);
    }
  }
  ASSERT_EQ(r->warnings.SkippedFiles.size(), 2u);
  EXPECT_TRUE(r->warnings.SkippedFiles[0].starts_with("bad.XML: nu este o e-Factură validă"))
      << r->warnings.SkippedFiles[0];
  EXPECT_EQ(r->warnings.SkippedFiles[1], "noid.xml: nu este o e-Factură validă: lipsește numărul facturii");
}

// The cap limits the messages and not the reading: all 60 files are counted, and the first 50
// messages are kept. Two-digit numbers make the order of names equal the order of numbers, so
// b00.xml comes first.
TEST_F(ScanTest, AtMostFiftySkipMessages) {
  for (int i = 0; i < 60; ++i) put(fmt::format("b{:02}.xml", i), "garbage");
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings.FilesRead, 60);
  EXPECT_EQ(r->warnings.SkippedFiles.size(), 50u);
  EXPECT_TRUE(r->warnings.SkippedFiles[0].starts_with("b00.xml: "));
}

// File names run against the expected order, so reading order alone cannot pass. Invoice 2 has the
// earlier date and leads despite its supplier Z; 3 and 1 share a date, and supplier A goes before
// B.
TEST_F(ScanTest, SortedByDateThenSupplierNameAndProgressReported) {
  fixtures::Doc b;
  b.id = "1";
  b.issueDate = "2025-01-02";
  b.supplierName = "B";
  b.supplierVAT = "RO2";
  fixtures::Doc a = b;
  a.id = "2";
  a.issueDate = "2025-01-01";
  a.supplierName = "Z";
  a.supplierVAT = "RO3";
  fixtures::Doc c = b;
  c.id = "3";
  c.supplierName = "A";
  c.supplierVAT = "RO4";
  put("1.xml", fixtures::xml(b));
  put("2.xml", fixtures::xml(a));
  put("3.xml", fixtures::xml(c));
  std::vector<std::pair<int, int>> progress;
  auto r = Scanner([&](int d, int t) { progress.emplace_back(d, t); }).ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->invoices.size(), 3u);
  EXPECT_EQ(r->invoices[0].Invoice->ID, "2");
  EXPECT_EQ(r->invoices[1].Invoice->ID, "3");
  EXPECT_EQ(r->invoices[2].Invoice->ID, "1");
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

// Files are read on several threads; many of them, with skips, duplicates
// and archives among them, must still give a sequential scan's outcome.
TEST_F(ScanTest, ManyFilesGiveTheSequentialOutcome) {
  std::vector<std::string> wantIDs, wantSkips;
  int dups = 0;
  fixtures::Doc doc;
  // The order of the branches matters: 35 is a multiple of 7 but becomes a broken file, and 91
  // becomes an archive. Of the 150 files 30 are broken, 5 are archives, 16 are loose copies of X1
  // and 99 are invoices of their own, so dups ends at 4 + 16 = 20.
  for (int i = 0; i < 150; ++i) {
    std::string name = fmt::format("f{:03}", i);
    if (i % 5 == 0) {
      put(name + ".xml", "<broken");
      wantSkips.push_back(name + ".xml: ");
    } else if (i % 30 == 1) {
      // An archive of two invoices, the second one a duplicate of f001's.
      doc.id = "Z" + std::to_string(i);
      std::string own = fixtures::xml(doc);
      doc.id = "X1";
      zipOf(name + ".zip", {{"1.xml", own}, {"2.xml", fixtures::xml(doc)}});
      // Only f001.zip brings X1 for the first time, so it adds two wanted invoices; the other four
      // archives add one invoice and one duplicate each.
      if (i == 1) {
        wantIDs.push_back("Z1");
        wantIDs.push_back("X1");
      } else {
        wantIDs.push_back("Z" + std::to_string(i));
        ++dups;
      }
    } else if (i % 7 == 0) {
      doc.id = "X1";
      put(name + ".xml", fixtures::xml(doc));
      ++dups;
    } else {
      doc.id = "N" + std::to_string(i);
      put(name + ".xml", fixtures::xml(doc));
      wantIDs.push_back(doc.id);
    }
  }
  std::vector<int> progress;
  // The vector is filled without a lock, so the test needs these calls to come one at a time and
  // in rising order, even while several threads read.
  auto r = Scanner([&](int d, int t) {
             EXPECT_EQ(t, 150);
             progress.push_back(d);
           }).ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (const auto& p : r->invoices) ids.push_back(p.Invoice->ID);
  // X1 keeps the second place it got from f001.zip, though f007.xml later replaces that copy.
  EXPECT_EQ(ids, wantIDs);  // one date and supplier: first-seen order
  ASSERT_EQ(r->warnings.SkippedFiles.size(), wantSkips.size());
  for (size_t i = 0; i < wantSkips.size(); ++i) EXPECT_TRUE(r->warnings.SkippedFiles[i].starts_with(wantSkips[i]));
  EXPECT_EQ(r->warnings.FilesRead, 150);
  EXPECT_EQ(r->warnings.DuplicatesRemoved, dups);
  // The first X1 came from an archive; the first loose copy replaced it.
  auto x1 = std::find_if(r->invoices.begin(), r->invoices.end(), [](const auto& p) { return p.Invoice->ID == "X1"; });
  ASSERT_NE(x1, r->invoices.end());
  EXPECT_EQ(x1->Duplicates, dups);
  EXPECT_EQ(x1->SourceFile, "f007.xml");
  EXPECT_EQ(x1->DownloadIndex, "2");
  std::vector<int> wantProgress(151);
  for (int i = 0; i <= 150; ++i) wantProgress[static_cast<size_t>(i)] = i;
  EXPECT_EQ(progress, wantProgress);
}

TEST_F(ScanTest, BrokenArchivesAndOversizedEntries) {
  put("F_1_trunc.zip", "PK\x03\x04 truncated archive");
  // A highly compressible entry above the size limit: skipped, not read whole.
  std::string big(kMaxEntrySize + 1, ' ');
  zipOf("big.zip", {{"big.xml", big}});
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings.FilesRead, 2);
  ASSERT_EQ(r->warnings.SkippedFiles.size(), 2u);
  // Capital F sorts before small b, so the unreadable archive is reported first. Its message names
  // the archive alone, while the oversized entry is named inside its archive.
  EXPECT_TRUE(r->warnings.SkippedFiles[0].starts_with("F_1_trunc.zip: ")) << r->warnings.SkippedFiles[0];
  EXPECT_TRUE(r->warnings.SkippedFiles[1].starts_with("big.zip > big.xml: ")) << r->warnings.SkippedFiles[1];
}

TEST_F(ScanTest, LooseFilesHaveTheEntryCap) {
  fixtures::Doc d;
  std::string doc = fixtures::xml(d);
  put("small.xml", doc);
  put("big.xml", doc + std::string(4096, ' '));
  // The small limit leaves 100 bytes of room: the bare document fits, and the one with 4096 spaces
  // added does not. The archive limit plays no part for loose files.
  ReadLimits limits{.entry = doc.size() + 100, .archive = kMaxArchiveTotal};
  EXPECT_TRUE(readXMLFile(core::pathToUtf8(dir_ / "small.xml"), "small.xml", limits).skipped.empty());
  auto big = readXMLFile(core::pathToUtf8(dir_ / "big.xml"), "big.xml", limits);
  ASSERT_EQ(big.skipped.size(), 1u);
  EXPECT_TRUE(big.skipped[0].starts_with("big.xml: fișierul depășește")) << big.skipped[0];
  // The real cap: a sparse file just above it is refused unread.
  {
    std::ofstream(dir_ / "huge.xml", std::ios::binary).flush();
    fs::resize_file(dir_ / "huge.xml", kMaxEntrySize + 1);
  }
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  // Under the real limit big.xml is accepted. It holds the same invoice as small.xml, and a
  // duplicate is counted without a skip message, so huge.xml gives the only one.
  ASSERT_EQ(r->warnings.SkippedFiles.size(), 1u);
  EXPECT_TRUE(r->warnings.SkippedFiles[0].starts_with("huge.xml: fișierul depășește 64 MiB"))
      << r->warnings.SkippedFiles[0];
}

TEST_F(ScanTest, DecompressedBytesAreCappedPerArchive) {
  fixtures::Doc d;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 10; ++i) {
    d.id = "F-" + std::to_string(i);
    entries.push_back({std::to_string(100 + i) + ".xml", fixtures::xml(d) + std::string(50000, ' ')});
  }
  zipOf("many.zip", entries);
  // Each entry holds over 50000 bytes. Three stay within the 180000 allowed for the archive, but a
  // fourth would bring the sum above 200000, so reading stops there and one message covers the
  // seven entries left. With the default limits all ten are read.
  ReadLimits limits{.entry = 60000, .archive = 3 * 60000};
  auto r = readArchive(core::pathToUtf8(dir_ / "many.zip"), "many.zip", limits);
  EXPECT_EQ(r.invoices.size(), 3u);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_NE(r.skipped[0].find("celelalte intrări nu au fost citite"), std::string::npos) << r.skipped[0];
  auto all = readArchive(core::pathToUtf8(dir_ / "many.zip"), "many.zip");
  EXPECT_EQ(all.invoices.size(), 10u);
  EXPECT_TRUE(all.skipped.empty());
}

TEST_F(ScanTest, EntityExpansionIsNeverPerformed) {
  // Expanded, the ID would become ten copies of lol, a usable invoice number of 30 characters. The
  // file must end as a skip instead, with no invoice made from it.
  std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><Invoice "
      "xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\"><ID>&lol2;</ID></Invoice>";
  put("bomb.xml", bomb);
  auto r = Scanner().ScanFolder(core::pathToUtf8(dir_));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->invoices.empty());
  EXPECT_EQ(r->warnings.SkippedFiles.size(), 1u);
}

TEST_F(ScanTest, PathErrors) {
  put("a.pdf", "%PDF");
  auto pdf = Scanner().ScanFile(core::pathToUtf8(dir_ / "a.pdf"));
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().text(), "a.pdf nu este un fișier XML sau ZIP");
  auto folder = Scanner().ScanFile(core::pathToUtf8(dir_));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), core::pathToUtf8(dir_) + " este un folder");
  auto missing = Scanner().ScanPath(core::pathToUtf8(dir_ / "nope"));
  ASSERT_FALSE(missing);
  // Only the start is compared, because the reason after it depends on the system.
  EXPECT_TRUE(missing.error().text().starts_with("calea nu poate fi accesată: ")) << missing.error().text();
  fixtures::Doc d;
  put("one.xml", fixtures::xml(d));
  auto one = Scanner().ScanPath(core::pathToUtf8(dir_ / "one.xml"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->invoices.at(0).SourceFile, "one.xml");
}

TEST(ScanHelpers, CreditNoteRewrite) {
  std::string in =
      "<CreditNote xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2\"><cbc:CreditNoteTypeCode>381"
      "</cbc:CreditNoteTypeCode><cac:CreditNoteLine><cbc:CreditedQuantity>2</cbc:CreditedQuantity>"
      "<cbc:Note>CreditNote text stays</cbc:Note></cac:CreditNoteLine></CreditNote>";
  // Element names and the namespace change, and the closing tags with them, but text does not: the
  // type code stays 381 and the words CreditNote in the note are kept.
  EXPECT_EQ(creditNoteToInvoice(in),
            "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\"><cbc:InvoiceTypeCode>381"
            "</cbc:InvoiceTypeCode><cac:InvoiceLine><cbc:InvoicedQuantity>2</cbc:InvoicedQuantity>"
            "<cbc:Note>CreditNote text stays</cbc:Note></cac:InvoiceLine></Invoice>");
}

TEST(ScanHelpers, IndexesAndCandidates) {
  struct {
    const char* label;
    const char* spv;
  } spv[] = {{"F_654_x.zip", "654"}, {"F_1_", "1"}, {"F__x.zip", ""}, {"sub/F_654_x.zip", ""}, {"F_12.zip", ""}};
  // An index needs F_ at the very start, then digits, then a second underscore. F_12.zip lacks
  // that underscore, and a folder in front hides the prefix.
  for (auto& c : spv) EXPECT_EQ(spvIndexOf(c.label), c.spv) << c.label;
  EXPECT_EQ(downloadIndexOf("987.xml"), "987");
  // The download index wants a lower-case extension, unlike isCandidate below, so 987.XML is read
  // but gives no index.
  EXPECT_EQ(downloadIndexOf("987.XML"), "");
  EXPECT_EQ(downloadIndexOf("a987.xml"), "");
  EXPECT_EQ(downloadIndexOf(".xml"), "");
  EXPECT_TRUE(isCandidate("a.XML"));
  EXPECT_TRUE(isCandidate("b.Zip"));
  EXPECT_FALSE(isCandidate("notes.txt"));
  EXPECT_FALSE(isCandidate("xml"));
  EXPECT_EQ(sanitizeXML("\xEF\xBB\xBF<a/>"), "<a/>");
  // Not valid UTF-8, so each byte is taken as one Windows-1252 character; 0x80 gives the euro
  // sign, which Latin-1 would not. Valid UTF-8, as in the next check, passes unchanged.
  EXPECT_EQ(sanitizeXML("\xE2\xEE\x80"), "âî€");
  EXPECT_EQ(sanitizeXML("ăî"), "ăî");
}

TEST(ScanTestdata, ReadsTheSharedDocuments) {
  auto r = Scanner().ScanFolder(std::string(NORVANE_TESTDATA_DIR) + "/ubl-en16931");
  ASSERT_TRUE(r) << r.error().text();
  // Every file there is an invoice or a credit note; the two BIS3 files share
  // a key only if their supplier and number are the same.
  EXPECT_EQ(r->warnings.FilesRead, 19);
  for (const auto& s : r->warnings.SkippedFiles) ADD_FAILURE() << s;
  bool credit = false;
  for (const auto& p : r->invoices) credit = credit || p.CreditNote;
  EXPECT_TRUE(credit);
  // Each of the 19 files must end either as a row or as a removed duplicate, so none can vanish
  // without notice.
  EXPECT_EQ(static_cast<int>(r->invoices.size()) + r->warnings.DuplicatesRemoved, 19);
  for (size_t i = 1; i < r->invoices.size(); ++i)
    EXPECT_LE(r->invoices[i - 1].Invoice->IssueDate, r->invoices[i].Invoice->IssueDate);
}

}  // namespace
