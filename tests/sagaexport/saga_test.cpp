/*
 * Checks how e-Factura documents become SAGA invoices, receipts and summary rows. Most tests start
 * from a fixtures::Doc, which parsed() turns into XML and reads back with the real parser, so the
 * code under test gets what it would get from a file. Single fields are compared as text, the form
 * in which they are written out. Whole outputs are compared byte for byte, either with files under
 * golden/ or with the same invoices written one after another.
 */
#include <gtest/gtest.h>

#include "core/files.h"
#include "fixtures.h"
#include "sagaexport/format.h"
#include "sagaexport/incasari.h"
#include "sagaexport/saga_file.h"
#include "sagaexport/summary.h"
#include "ubl/reader.h"

using namespace norvane;
using namespace norvane::sagaexport;

namespace {

// Puts together what a scan would deliver. The two indexes are not part of the invoice XML, so
// they are passed separately and are empty by default.
ParsedInvoice parsed(const fixtures::Doc& d, std::string spv = "", std::string dl = "") {
  auto doc = parseInvoice(fixtures::xml(d));
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
  ParsedInvoice p;
  p.Invoice = std::make_shared<const ubl::Invoice>(doc->invoice);
  p.CreditNote = doc->creditNote;
  p.Key = InvoiceKey(*p.Invoice);
  p.SPVIndex = std::move(spv);
  p.DownloadIndex = std::move(dl);
  return p;
}

// Compares with a file under golden/; NORVANE_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& got, const char* name) {
  // The path lies in the source tree, so an update changes the golden files there and not a copy
  // in the build folder.
  std::string path = std::string(NORVANE_SOURCE_DIR) + "/tests/sagaexport/golden/" + name;
  // Presence alone decides: the variable set to 0 rewrites the file too. The comparison below then
  // reads back what was just written.
  if (std::getenv("NORVANE_UPDATE_GOLDEN")) {
    ASSERT_TRUE(core::writeFileAtomic(path, got));
  }
  auto want = core::readFile(path);
  ASSERT_TRUE(want) << name;
  EXPECT_EQ(got, *want) << name;
}

// For literals known to parse: the result is dereferenced without a check.
ubl::Decimal dec(const char* s) {
  return *ubl::Decimal::parse(s);
}

// Two decimals with halves rounded away from zero, so 0.005 gives 0.01 and -5.005 gives -5.01.
// Trailing zeros go, and -0.001 becomes "0" without a minus sign. A date that is not set gives
// empty text.
TEST(SagaFormat, Numbers) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"1190.00", "1190"},   {"12.50", "12.5"}, {"0.005", "0.01"}, {"-0.005", "-0.01"}, {"-5.005", "-5.01"},
               {"1500.50", "1500.5"}, {"19.00", "19"},   {"0.001", "0"},    {"-0.001", "0"},     {"0.33333", "0.33"}};
  for (auto& c : cases) EXPECT_EQ(decimal2(dec(c.in)), c.want) << c.in;
  EXPECT_EQ(romanianDate({2025, 3, 5}), "05-03-2025");
  EXPECT_EQ(romanianDate({}), "");
}

// A prefix of three characters is still cut (ABC-D gives D), one of four is not (ABCD-E stays).
// Outer blanks are trimmed before the cut and not after it, which is why " AB" keeps its leading
// space.
TEST(SagaFormat, CountyAndAddress) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"RO-CJ", "CJ"},      {"RO-B", "B"},  {"Cluj", "Cluj"},     {"Sector-1", "Sector-1"},
               {"  RO- AB ", " AB"}, {"ABC-D", "D"}, {"ABCD-E", "ABCD-E"}, {"", ""}};
  for (auto& c : cases) EXPECT_EQ(stripCountyPrefix(c.in), c.want) << c.in;
  EXPECT_EQ(joinAddress({" Str. A 1 ", "", "  ", "Bl. 2"}), "Str. A 1, Bl. 2");
}

// A credit note turns the sign of the value and the VAT, while quantity and price stay positive: 2
// x 50 gives -100, and 19% of it -19.
TEST(SagaLines, VatAndCreditNotes) {
  fixtures::Doc d;
  d.creditNote = true;
  d.lines = {{"2", "H87", "50", "100", "S", "19", "Marfă"}};
  auto credit = buildLinii(*parsed(d).Invoice, true);
  ASSERT_EQ(credit.size(), 1u);
  EXPECT_EQ(credit[0].Cantitate, "2");
  EXPECT_EQ(credit[0].Pret, "50");
  EXPECT_EQ(credit[0].Valoare, "-100");
  EXPECT_EQ(credit[0].ProcTVA, "19");
  EXPECT_EQ(credit[0].TVA, "-19");

  // VAT is rounded per line: 19% of 33.33 is 6.3327, so 6.33, and 9% of 0.05 is 0.0045, so 0. A
  // line without a percent gets rate 0, and an empty unit stays empty.
  fixtures::Doc v;
  v.lines = {{"1", "", "33.33", "33.33", "S", "19", "a"},
             {"1", "H87", "0.05", "0.05", "S", "9", "b"},
             {"1", "H87", "10", "10", "Z", "", "c"}};
  auto lines = buildLinii(*parsed(v).Invoice, false);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].TVA, "6.33");
  EXPECT_EQ(lines[0].UM, "");
  EXPECT_EQ(lines[1].TVA, "0");
  EXPECT_EQ(lines[2].ProcTVA, "0");
  EXPECT_EQ(lines[2].TVA, "0");
}

// Allowances and charges become lines of their own after the goods, numbered onwards from them. An
// allowance is negative (10 at 19% gives -10 and VAT -1.9), a charge positive. A given reason is
// trimmed; an empty one is replaced by a standard text that differs for the two kinds.
TEST(SagaLines, DocumentAllowancesAndCharges) {
  fixtures::Doc d;
  d.allowances = {{false, "10", "", "19"}, {true, "5", " Transport ", "19"}, {true, "1", "", "0"}};
  auto inv = *parsed(d).Invoice;
  auto lines = buildLinii(inv, false);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].LinieNrCrt, "2");
  EXPECT_EQ(lines[1].Descriere, "Reducere");
  EXPECT_EQ(lines[1].UM, "BUC");
  EXPECT_EQ(lines[1].Cantitate, "1");
  EXPECT_EQ(lines[1].Pret, "-10");
  EXPECT_EQ(lines[1].Valoare, "-10");
  EXPECT_EQ(lines[1].TVA, "-1.9");
  EXPECT_EQ(lines[2].Descriere, "Transport");
  EXPECT_EQ(lines[2].Valoare, "5");
  EXPECT_EQ(lines[3].Descriere, "Taxă suplimentară");
  // The same invoice with the flag set: the sign follows the argument and not the document, so the
  // allowance becomes 10 and the charge -5.
  auto credit = buildLinii(inv, true);
  EXPECT_EQ(credit[1].Valoare, "10");
  EXPECT_EQ(credit[1].TVA, "1.9");
  EXPECT_EQ(credit[2].Valoare, "-5");
}

// One line of category AE among others is enough for reverse charge. The bank is taken from the
// branch when there is one, and the IBAN is trimmed.
TEST(SagaHeader, ReverseChargeBankAndOptionalElements) {
  fixtures::Doc d;
  d.lines = {{"1", "H87", "10", "10", "S", "19", "a"}, {"1", "H87", "10", "10", "AE", "0", "b"}};
  d.iban = " RO49AAAA1B31007593840000 ";
  d.accountName = "Cont curent";
  d.branch = "BTRLRO22";
  auto a = buildAntet(*parsed(d).Invoice, "", "");
  EXPECT_EQ(a.FacturaTaxareInversa, "Da");
  EXPECT_EQ(a.FacturaTVAIncasare, "Nu");
  EXPECT_EQ(a.FurnizorIBAN, "RO49AAAA1B31007593840000");
  EXPECT_EQ(a.FurnizorBanca, "BTRLRO22");
  EXPECT_EQ(a.ClientJudet, "CJ");
  EXPECT_EQ(a.FurnizorCIF, "RO123");
  EXPECT_EQ(a.FurnizorNrRegCom, "J40/1/2020");

  // The category is compared with its case, so "ae" does not count. With the branch empty, the
  // account name serves as the bank.
  d.lines[1].category = "ae";
  d.branch = "";
  auto b = buildAntet(*parsed(d).Invoice, "", "");
  EXPECT_EQ(b.FacturaTaxareInversa, "Nu");
  EXPECT_EQ(b.FurnizorBanca, "Cont curent");

  // Optional elements without a value are left out altogether. Searching for the bare name would
  // also find an empty or self-closed element.
  fixtures::Doc plain;
  std::string text = *MarshalSaga({parsed(plain)});
  for (const char* absent : {"FacturaScadenta", "FacturaInformatiiSuplimentare", "FacturaIndexSPV",
                             "FacturaIndexDescarcareSPV", "FurnizorBanca", "FurnizorIBAN", "FurnizorCapital"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  EXPECT_NE(text.find("<FacturaTVAIncasare>Nu</FacturaTVAIncasare>"), std::string::npos);
}

TEST(SagaFile, GoldenBytes) {
  fixtures::Doc a;
  a.id = "FCT-7";
  a.dueDate = "2025-04-04";
  // The entities are decoded on reading, so the writer has to escape these characters again. The
  // carriage return is given as a character reference because a raw one would be read as a line
  // feed.
  a.notes = {" Plată în 30 de zile ", "", "Tab\there &amp; &lt;more&gt; \"quoted\" 'apos'&#13;"};
  a.iban = "RO49AAAA1B31007593840000";
  a.accountName = "Banca Transilvania";
  a.lines = {{"3", "H87", "33.33", "99.99", "S", "19", "Consultanță"}, {"1", "", "0.05", "0.05", "S", "9", "Mic"}};
  a.allowances = {{false, "10", "", "19"}};
  fixtures::Doc c;
  c.id = "STORNO-1";
  c.creditNote = true;
  c.currency = "EUR";
  c.supplierCounty = "Cluj";
  c.lines = {{"2", "H87", "50", "100", "S", "19", "Retur"}};
  // The first invoice has both indexes and the second has neither, so the golden file covers the
  // elements present and absent.
  std::string got = *MarshalSaga({parsed(a, "654", "987"), parsed(c)});
  expectGolden(got, "facturi.xml");
}

// Large selections are written in parts on several threads; the text must
// be that of writing the invoices one after another.
TEST(SagaFile, LargeSelectionsMatchSequentialWriting) {
  std::vector<ParsedInvoice> all;
  // The invoices differ in ID, sign, number of lines (1 to 4) and indexes, so parts joined in the
  // wrong order or cut at the wrong place would change the text.
  for (int i = 0; i < 203; ++i) {
    fixtures::Doc d;
    d.id = "F-" + std::to_string(i);
    d.creditNote = i % 7 == 3;
    // Doc starts with one default line, and resize keeps it and appends copies of this one: i = 3
    // gives the default line and three more.
    d.lines.resize(1 + i % 4, {"1", "H87", "10", "10", "S", "19", "Linia"});
    all.push_back(parsed(d, std::to_string(i), i % 2 ? "" : std::to_string(1000 + i)));
  }
  // No invoice, a single one, the sizes just around 64, and larger ones that are not multiples of
  // it.
  for (size_t n : {0, 1, 63, 64, 65, 130, 203}) {
    std::vector<ParsedInvoice> sel(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    SagaFacturi doc;
    for (const auto& p : sel) doc.Facturi.push_back(BuildSagaFactura(p));
    auto got = MarshalSaga(sel);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, renderSaga(doc)) << n << " invoices";
  }
}

TEST(Receipts, MatchingRules) {
  auto inv = [](std::string id, std::string supVAT, std::string cusVAT) {
    fixtures::Doc d;
    d.id = std::move(id);
    d.supplierVAT = std::move(supVAT);
    d.customerVAT = std::move(cusVAT);
    return parsed(d);
  };
  // The spelling "ro 123" has to match RO123. The rule for FA1 would be the longest match for
  // FA123, but its direction has a capital letter and is not recognised.
  IncasariConfig cfg{true,
                     {{"ro 123",
                       "Furnizor",
                       {{"emise", "F", "5311"},
                        {"emise", "FA", "5125"},
                        {"emise", "", "1"},
                        {"emise", "X", " "},
                        {"Emise", "FA1", "9"}}},
                      {"RO456", "Client", {{"primite", "12", "401"}, {"primite", "34", "402"}}}}};
  // A null cont means that no rule may match.
  struct Case {
    ParsedInvoice p;
    const char* cont;
  } cases[] = {
      {inv("FA123", "RO123", "RO999"), "5125"},  // longest series wins
      {inv("F9", "RO 123", "RO999"), "5311"},    // supplier CIF compared normalised
      {inv("ZZ1234", "RO999", "RO456"), "401"},  // series anywhere; equal length: first
      {inv("X1", "RO123", "RO999"), nullptr},    // empty account never matches
      {inv("FA1", "RO777", "RO888"), nullptr},   // neither party has rules
  };
  // X1 also shows that an empty series is no catch-all: its own rule has a blank account, and the
  // rule with series "" does not step in with account 1.
  for (auto& c : cases) {
    auto m = Potriveste(cfg, c.p);
    if (!c.cont) {
      EXPECT_FALSE(m) << c.p.Invoice->ID;
    } else {
      ASSERT_TRUE(m) << c.p.Invoice->ID;
      EXPECT_EQ(m->Cont, c.cont) << c.p.Invoice->ID;
    }
  }
}

TEST(Receipts, BuildAndGoldenBytes) {
  // The leading false does not keep BuildIncasari from making lines. The blanks around the account
  // are there to be trimmed.
  IncasariConfig cfg{false, {{"RO123", "Furnizor", {{"emise", "FCT", " 5311 "}}}}};
  fixtures::Doc paid;
  paid.id = "FCT-1";
  paid.payable = "0";
  // Copied from paid, so it too has nothing left to pay; the same goes for the other copies below.
  fixtures::Doc credit = paid;
  credit.id = "FCT-2";
  credit.creditNote = true;
  credit.total = "500";
  credit.currency = "EUR";
  fixtures::Doc noMatch = paid;
  noMatch.id = "ALT-1";
  fixtures::Doc noCIF = paid;
  noCIF.id = "FCT-3";
  noCIF.customerVAT = "";
  noCIF.currency = "";
  fixtures::Doc unpaid;
  unpaid.id = "FCT-4";
  fixtures::Doc zero = paid;
  zero.id = "FCT-5";
  zero.total = "0";
  // Three of the six become lines: FCT-1, the credit note with its sum negated, and FCT-3 without
  // a customer number. ALT-1 is paid but fits no rule, so it is the one counted in faraCont. FCT-4
  // is unpaid and FCT-5 has a total of 0; both are passed over without being counted.
  auto built =
      BuildIncasari({parsed(paid), parsed(credit), parsed(noMatch), parsed(noCIF), parsed(unpaid), parsed(zero)}, cfg);
  EXPECT_EQ(built.faraCont, 1);
  ASSERT_EQ(built.doc.Linii.size(), 3u);
  EXPECT_EQ(built.doc.Linii[1].Suma, "-500");
  EXPECT_EQ(built.doc.Linii[1].Explicatie, "Storno încasare factură FCT-2");
  EXPECT_EQ(built.doc.Linii[1].Moneda, "EUR");
  EXPECT_EQ(built.doc.Linii[2].CodFiscal, "");
  expectGolden(*MarshalIncasari(built.doc), "incasari.xml");
}

// Paid needs a total other than 0 and exactly nothing left to pay. It is judged before rounding:
// 0.001 is shown as "0" but the row is not paid. The account is filled in for the paid invoice and
// stays empty for the one with a zero total.
TEST(Summaries, Rows) {
  fixtures::Doc credit;
  credit.creditNote = true;
  credit.total = "238";
  credit.payable = "238";
  fixtures::Doc paid;
  paid.id = "FCT-9";
  paid.total = "100";
  paid.payable = "0";
  fixtures::Doc zero = paid;
  zero.total = "0";
  fixtures::Doc tiny = paid;
  tiny.payable = "0.001";
  // A legal number does not stand in for the missing tax number, so the column stays empty,
  // whereas a missing currency is shown as RON.
  fixtures::Doc legalOnly;
  legalOnly.supplierVAT = "";
  legalOnly.currency = "";
  IncasariConfig rules{false, {{"RO123", "F", {{"emise", "FCT", "5311"}}}}};
  auto rows = Summarize({parsed(credit), parsed(paid), parsed(zero), parsed(tiny), parsed(legalOnly)}, rules);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Total, "-238");
  EXPECT_EQ(rows[0].Payable, "-238");
  EXPECT_TRUE(rows[0].Storno);
  EXPECT_TRUE(rows[1].Paid);
  EXPECT_EQ(rows[1].ContIncasare, "5311");
  EXPECT_FALSE(rows[2].Paid);
  EXPECT_EQ(rows[2].ContIncasare, "");
  EXPECT_FALSE(rows[3].Paid);
  EXPECT_EQ(rows[3].Payable, "0");
  EXPECT_EQ(rows[4].FurnizorCIF, "");
  EXPECT_EQ(rows[4].Moneda, "RON");
  EXPECT_EQ(rows[1].Data, "05-03-2025");
  // The JSON keys are spelled differently from the members, furnizorCif for FurnizorCIF, so
  // renaming a member must not change them.
  nlohmann::json j = rows[1];
  EXPECT_EQ(j["furnizorCif"], "RO123");
  EXPECT_EQ(j["contIncasare"], "5311");
}

}  // namespace
