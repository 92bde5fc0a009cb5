/*
 * Pins down how a parsed UBL invoice becomes the record of display strings that the PDF template
 * gets, and how that record is written as JSON. The first tests cover the formatters for numbers,
 * dates, text and units. The next ones run real sample files through the UBL reader and
 * buildDocument and compare the outcome with literal expectations. A hand-built invoice then
 * supplies blanks, missing parts and odd spacing, and the last tests look at key order, empty
 * arrays, invalid UTF-8 and use from several threads. Expected records are compared by position,
 * so a reordered struct field breaks them.
 */
#include "pdfexport/document.h"

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../support/credit_note.h"
#include "core/files.h"
#include "ubl/reader.h"

namespace norvane::pdfexport {
namespace {

namespace fs = std::filesystem;
using ubl::Decimal;

const fs::path kDir = fs::path(NORVANE_TESTDATA_DIR) / "ubl-en16931";

// Meant for literals known to parse, since the result is unwrapped without a check of its own.
Decimal D(std::string_view s) {
  return Decimal::parse(s).value();
}

// Failures are recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. After a failed read the caller therefore goes on with an empty invoice, and its own
// checks fail as well.
ubl::Invoice readFile(const std::string& name, bool creditNote = false) {
  auto data = core::readFile(kDir / name);
  EXPECT_TRUE(data.has_value()) << name;
  std::string xml = data.value_or("");
  // The credit note is rewritten into invoice form first, because its text then goes through the
  // same readInvoice call as the other samples.
  if (creditNote) xml = testutil::creditNoteAsInvoice(std::move(xml));
  auto inv = ubl::readInvoice(xml);
  EXPECT_TRUE(inv.has_value()) << name << ": " << (inv ? "" : inv.error().text());
  return inv.value_or(ubl::Invoice{});
}

// Noon, so that the local date is the same in every time zone's test run.
core::SysTime renderTime() {
  return core::fromLocal(2026, 12, 15, 12, 0, 0);
}

// Rounding goes half away from zero on both sides: 2.345 gives 2.35 and -2.345 gives -2.35. A
// negative value that rounds to nothing loses its sign, so -0.001 prints as 0.00.
TEST(Formatters, Fixed) {
  struct Case {
    const char* in;
    int places;
    const char* out;
  };
  const Case cases[] = {
      {"10", 2, "10.00"},       {"10", 4, "10.0000"},
      {"1234.5", 2, "1234.50"}, {"-5.005", 2, "-5.01"},
      {"2.345", 2, "2.35"},     {"-2.345", 2, "-2.35"},
      {"0.1212", 4, "0.1212"},  {"0.00005", 4, "0.0001"},
      {"-0.001", 2, "0.00"},    {"1234567890.125", 2, "1234567890.13"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(D(c.in), c.places), c.out) << c.in;
}

// Percentages keep at most two decimals and quantities at most three, and trailing zeros are
// dropped. So 1.0005 reads "1%" as a rate but "1.001" as a quantity.
TEST(Formatters, PercentQuantityAmountDate) {
  struct Case {
    const char* in;
    const char* pct;
    const char* qty;
  };
  const Case cases[] = {
      {"19.00", "19%", "19"},        {"9.50", "9.5%", "9.5"},        {"0", "0%", "0"},
      {"5.5", "5.5%", "5.5"},        {"2.000", "2%", "2"},           {"1.2500", "1.25%", "1.25"},
      {"0.33333", "0.33%", "0.333"}, {"1.0005", "1%", "1.001"},      {"3", "3%", "3"},
      {"-1", "-1%", "-1"},           {"12.345", "12.35%", "12.345"}, {"-0.0001", "0%", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent(D(c.in)), c.pct) << c.in;
    EXPECT_EQ(quantity(D(c.in)), c.qty) << c.in;
  }
  // A missing rate prints like a zero rate, not as an empty string.
  EXPECT_EQ(percent(std::optional<Decimal>()), "0%");

  // Missing and zero amounts both vanish. Zero is judged on the exact value before rounding,
  // whatever its scale or sign, so -0.000 is hidden.
  EXPECT_EQ(amountOrEmpty(std::nullopt), "");
  EXPECT_EQ(amountOrEmpty(ubl::Amount{D("0.00"), "RON"}), "");
  EXPECT_EQ(amountOrEmpty(ubl::Amount{D("-0.000"), "RON"}), "");
  EXPECT_EQ(amountOrEmpty(ubl::Amount{D("5"), "RON"}), "5.00");
  EXPECT_EQ(amountOrEmpty(ubl::Amount{D("-5.005"), "RON"}), "-5.01");
  EXPECT_EQ(amountOrEmpty(ubl::Amount{D("0.001"), "RON"}), "0.00");  // not zero, so shown

  EXPECT_EQ(dateStr(ubl::Date{2025, 3, 5}), "05.03.2025");
  // The year is padded to four digits.
  EXPECT_EQ(dateStr(ubl::Date{999, 12, 31}), "31.12.0999");
  // A default-constructed date counts as not set and prints as nothing.
  EXPECT_EQ(dateStr(ubl::Date{}), "");
  EXPECT_EQ(dateStr(std::optional<ubl::Date>()), "");

  // Pieces are trimmed before the emptiness test, and the no-break space (C2 A0) counts as blank
  // too. The literal is split in two because "\xA0c" would be read as one longer hex escape.
  EXPECT_EQ(joinNonEmpty(", ", {" a ", "", "  ", "b",
                                "\xC2\xA0"
                                "c"}),
            "a, b, c");
  EXPECT_EQ(joinNonEmpty(" | ", {}), "");
  EXPECT_EQ(joinNonEmpty("-", {"", "x"}), "x");
}

TEST(Formatters, UnitTable) {
  const std::pair<const char*, const char*> table[] = {
      {"H87", "buc"},   {"C62", "buc"},      {"PCE", "buc"},     {"NAR", "buc"}, {"KGM", "kg"},     {"GRM", "g"},
      {"TNE", "t"},     {"MTR", "m"},        {"CMT", "cm"},      {"MMT", "mm"},  {"KMT", "km"},     {"MTK", "mp"},
      {"MTQ", "mc"},    {"LTR", "l"},        {"MLT", "ml"},      {"HUR", "h"},   {"DAY", "zi"},     {"MON", "luna"},
      {"ANN", "an"},    {"E48", "serviciu"}, {"ZZ", "serviciu"}, {"SET", "set"}, {"PR", "pereche"}, {"BX", "cutie"},
      {"PK", "pachet"}, {"RO", "rola"},      {"KWH", "kWh"},     {"MWH", "MWh"}, {"GLL", "gal"},
  };
  // Catches a row that is dropped or added by accident while the table is edited.
  static_assert(std::size(table) == 29);
  for (const auto& [code, shown] : table) EXPECT_EQ(displayUnit(code), shown) << code;

  // The lookup ignores case and surrounding blanks. A code that is not in the table is shown
  // trimmed but in its own case, so " Ea " gives "Ea" and "ea" stays "ea".
  const std::pair<const char*, const char*> others[] = {
      {" h87 ", "buc"}, {"kwh", "kWh"}, {"Mwh", "MWh"}, {"\tzz\n", "serviciu"}, {"ea", "ea"}, {" Ea ", "Ea"},
      {"XYZ", "XYZ"},   {"", ""},       {"  ", ""},
  };
  for (const auto& [code, shown] : others) EXPECT_EQ(displayUnit(code), shown) << "[" << code << "]";
}

// Compares every field at once, so a new, renamed or moved key in the record has to be entered
// here too.
TEST(BuildDocument, CreditNoteWholeRecord) {
  ubl::Invoice inv = readFile("ubl-tc434-creditnote1.xml", true);
  Document d = buildDocument(inv, "3001234567", true, renderTime());
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"json({
    "mode": "efactura",
    "accent": "#334155",
    "font": "IBM Plex Sans",
    "has_watermark": false,
    "cancelled": false,
    "generated": "Generat la 15.12.2026",
    "title": "Notă de credit — e-Factura",
    "company_name": "My Customer Company",
    "doc_label": "e-Factura 018304 / 28865",
    "number": "018304 / 28865",
    "issue_date": "23.09.2019",
    "due_date": "",
    "type_code": "381",
    "customization": "urn:cen.eu:en16931:2017",
    "currency": "EUR",
    "anaf_ref": "3001234567",
    "supplier": {"name": "My Supplier Company", "cif": "BE0000000196", "reg_com": "", "legal_form": "",
                 "party_id": "", "address": "De Grote Meir 22, ANTWERPEN, BE, 2000",
                 "email": "john.doole@mysuppliercompany.be", "phone": ""},
    "customer": {"name": "My Customer Company", "cif": "BE0000000295", "reg_com": "", "legal_form": "",
                 "party_id": "", "address": "Boulevard Sint Michel 53, BRUXELLES, BE, 1000",
                 "email": "pete.smith@mycustomercompany.be", "phone": ""},
    "notes": [],
    "lines": [{"nr": "1", "name": "Exonération du versement du PP", "desc": "V55", "qty": "1", "unit": "buc",
               "period": "", "vat": "0% (E)", "price": "100.1100", "amount": "100.11"}],
    "tax_breakdown": [{"category": "E", "pct": "0%", "taxable": "100.11", "tax": "0.00",
                       "reason": "Taxes are not applicable"}],
    "totals": {"line_extension": "100.11", "tax_exclusive": "100.11", "total_tax": "0.00",
               "tax_inclusive": "100.11", "payable": "100.11", "prepaid": "", "allowance": "", "charge": ""},
    "ibans": ["BE91000000143476"],
    "payment_terms": ""
  })json");
  // The implicit conversion runs the record's JSON serializer, so the tree below is compared after
  // serialization and not field by field in C++.
  nlohmann::ordered_json got = d;
  EXPECT_EQ(got, expected) << got.dump(2);
  // Same keys in the same order, all the way down (ordered_json compares order too, but say it).
  EXPECT_EQ(documentJSON(d), expected.dump());

  // The title follows the flag passed in and not the type code: the same invoice, still of type
  // 381, gets the invoice title when the flag is false.
  EXPECT_EQ(buildDocument(inv, "", false, renderTime()).Title, "Factură electronică — e-Factura");
}

TEST(BuildDocument, RichInvoice) {
  Document d = buildDocument(readFile("ubl-tc434-example5.xml"), "", false, renderTime());
  EXPECT_EQ(d.Title, "Factură electronică — e-Factura");
  EXPECT_EQ(d.Number, "TOSL110");
  EXPECT_EQ(d.IssueDate, "10.04.2013");
  EXPECT_EQ(d.DueDate, "10.05.2013");
  EXPECT_EQ(d.Currency, "DKK");
  EXPECT_EQ(d.AnafRef, "");
  // The company name in the heading is the customer's, not the supplier's.
  EXPECT_EQ(d.CompanyName, "Buyercompany ltd");
  EXPECT_EQ(d.Notes, std::vector<std::string>{"Ordered through our website#Ordering information"});

  // The address runs from street to city, region and country, with the postal code last.
  EXPECT_EQ(d.Supplier, (DocumentParty{"SellerCompany", "NL16356706", "", "Export", "5790000436101",
                                       "Hoofdstraat 4, Om de hoek, Grootstad, Overijssel, NL, 54321", "Anthon@Selco.nl",
                                       "+3198989898"}));
  EXPECT_EQ(d.Customer, (DocumentParty{"Buyercompany ltd", "DK16356607", "", "", "5790000436057",
                                       "Anystreet, Building 1, 5th floor, Anytown, Jutland, DK, 101",
                                       "john.hansen@buyercompany.dk", "+4598989898"}));

  ASSERT_EQ(d.Lines.size(), 3u);
  // EA has no entry in the unit table, so it passes through as written. Prices carry four decimals
  // and amounts two.
  EXPECT_EQ(d.Lines[0], (DocumentLine{"1", "Printing paper", "Printing paper, 2mm", "1000", "EA",
                                      "10.03.2013 \u2013 10.04.2013", "25% (S)", "1.0000", "1000.00"}));
  EXPECT_EQ(d.Lines[1].Desc, "Parker Pen, Black, model Sansa");
  EXPECT_EQ(d.Lines[2],
            (DocumentLine{"3", "American Cookies", "JB009", "500", "EA", "", "12% (S)", "5.0000", "2500.00"}));

  // Only the subtotals of the first total exist; the second total is in EUR.
  ASSERT_EQ(d.TaxBreakdown.size(), 2u);
  // The rows agree with the total tax below: 25% of 1500.00 is 375.00 and 12% of 2500.00 is
  // 300.00, together 675.00.
  EXPECT_EQ(d.TaxBreakdown[0], (TaxRow{"S", "25%", "1500.00", "375.00", ""}));
  EXPECT_EQ(d.TaxBreakdown[1], (TaxRow{"S", "12%", "2500.00", "300.00", ""}));
  // The order is net lines, net total, tax, gross, payable, prepaid, allowance, charge. Here
  // 4000.00 plus 675.00 tax gives 4675.00, and 2337.50 paid in advance leaves 2337.50 to pay.
  EXPECT_EQ(d.Totals,
            (DocumentTotals{"4000.00", "4000.00", "675.00", "4675.00", "2337.50", "2337.50", "150.00", "150.00"}));
  EXPECT_TRUE(d.IBANs.empty());
  EXPECT_EQ(d.PaymentTerms, "50% prepaid, 50% within one month");
}

TEST(BuildDocument, RealDocumentsSpotChecks) {
  Document big =
      buildDocument(readFile("FT G2G_TD01 con Allegato, Bonifico e Split Payment.xml"), "42", false, renderTime());
  EXPECT_EQ(big.Number, "1316/85");
  EXPECT_EQ(big.DueDate, "");
  EXPECT_EQ(big.Supplier.Address, "Via Amendola,2, REGGIO EMILIA, RE, IT, 42100");
  EXPECT_EQ(big.Supplier.CIF, "IT01598570354");
  EXPECT_EQ(big.Customer.Name, "AZIENDA AUSL DI MODENA");
  EXPECT_EQ(big.CompanyName, "AZIENDA AUSL DI MODENA");
  EXPECT_EQ(big.Lines.at(0), (DocumentLine{"1", "EBIXA 5MG/EROGAZIONE SOL. ORALE 50 ML", "689910", "20", "buc", "",
                                           "22% (B)", "62.3000", "1246.00"}));
  // The tax appears as already paid: 22% of 1246.00 is 274.12, and taking it off the gross total
  // leaves the net 1246.00 as the amount due.
  EXPECT_EQ(big.Totals.Prepaid, "274.12");
  EXPECT_EQ(big.Totals.TotalTax, "274.12");
  EXPECT_EQ(big.Totals.Payable, "1246.00");
  EXPECT_EQ(big.IBANs, std::vector<std::string>{"IT64W0100003245243300306301"});
  EXPECT_EQ(big.PaymentTerms, "D.LGS. 231/2002 S.M.I");
  EXPECT_EQ(big.AnafRef, "42");

  Document neg = buildDocument(readFile("BIS3_Invoice_negativ.XML"), "", false, renderTime());
  EXPECT_EQ(neg.Totals.Payable, "-782179.43");
  // The tax is 25% of -625743.54, which is -156435.885 and becomes -156435.89. Adding the two
  // amounts gives the payable total above.
  EXPECT_EQ(neg.Totals.TotalTax, "-156435.89");
  // Description equal to the name: the seller's code takes its place.
  EXPECT_EQ(neg.Lines.at(0), (DocumentLine{"1", "text", "12345", "-1", "kWh", "01.09.2018 \u2013 30.09.2018", "25% (S)",
                                           "625743.5400", "-625743.54"}));
  EXPECT_EQ(neg.Supplier.PartyID, "DK12345678");

  Document one = buildDocument(readFile("ubl-tc434-example1.xml"), "", false, renderTime());
  // IBANs keep the inner spaces they have in the source, and several accounts stay in document
  // order.
  EXPECT_EQ(one.IBANs, (std::vector<std::string>{"NL57 RABO 0107307510", "NL03 INGB 0004489902"}));
  // at() throws when the line is missing, which fails the test cleanly without a size check
  // beforehand.
  EXPECT_EQ(one.Lines.at(4).Name, "KOFFIE BLIK 3,5KG SNELF");
  EXPECT_EQ(one.Lines.at(4).Desc, "666955");
  EXPECT_EQ(one.Lines.at(4).Unit, "EA");
  EXPECT_EQ(one.Customer.Phone, "");
  EXPECT_EQ(one.Customer.PartyID, "10202");
  EXPECT_EQ(one.Supplier.RegCom, "");
  // Dots inside the identifier are kept as written.
  EXPECT_EQ(one.Supplier.CIF, "NL8200.98.395.B.01");

  Document disc = buildDocument(readFile("sample-discount-price.xml"), "", false, renderTime());
  EXPECT_EQ(disc.Lines.at(0).Qty, "100");
  // Four decimals matter for small unit prices: with two, this one would show as 0.12.
  EXPECT_EQ(disc.Lines.at(0).Price, "0.1212");
  EXPECT_EQ(disc.Lines.at(0).Desc, "");
  // Repeated address parts are not merged; the street and the city each appear as often as the
  // source gives them.
  EXPECT_EQ(disc.Supplier.Address, "ULICA 1, ULICA 1, 10000 SPLIT, SPLIT, HR, 10000");
  EXPECT_TRUE(disc.IBANs.empty());
}

// A hand-made record for the cases the real documents do not show.
ubl::Invoice edgeInvoice() {
  ubl::Invoice inv;
  inv.ID = " F-1 ";
  inv.IssueDate = {2025, 3, 5};
  inv.InvoiceTypeCode = " 380";
  inv.CustomizationID = "urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1 ";
  inv.Notes = {"  first  ", "", "   ", "second"};
  ubl::Party& s = inv.AccountingSupplierParty;
  // The tax scheme is present but carries no identifier, which makes the supplier's CIF come from
  // the legal entity below.
  s.PartyTaxSchemes.push_back({std::nullopt, "VAT"});
  s.LegalEntity = {" Furnizor SRL ", std::string("12345678"), " Capital social 200 RON "};
  s.PartyIdentifications = {" 111 ", "222"};
  // The blank second street and the blank address line must leave no stray commas in the joined
  // address.
  s.PostalAddress = {" Str. Mare 1 ", "", {"Bl. 2", " "}, "Sector 1", "010101", "RO-B", "RO"};
  s.Contact = ubl::Contact{"Ion", " 0712 ", " a@b.ro "};
  ubl::Party& c = inv.AccountingCustomerParty;
  c.PartyTaxSchemes.push_back({std::string(" RO987 "), "VAT"});
  // The slashed legal identifier is taken as the trade-register number. The legal form is set on
  // the customer only to show that it stays out of the customer's record.
  c.LegalEntity = {"Client SA", std::string(" J40/1/2020 "), "Nu se arata"};

  // Returns a reference into the vector, and the next call may reallocate it. Finish with one line
  // before adding another, as the code below does.
  auto addLine = [&](std::string name, std::string desc, std::optional<std::string> seller) -> ubl::InvoiceLine& {
    ubl::InvoiceLine l;
    l.ID = std::to_string(inv.InvoiceLines.size() + 1);
    l.Item.Name = std::move(name);
    l.Item.Description = std::move(desc);
    l.Item.SellersItemID = std::move(seller);
    inv.InvoiceLines.push_back(l);
    return inv.InvoiceLines.back();
  };
  // The first letters are the two-byte forms of a capital and a small S with comma below, so
  // comparing name and description needs case folding beyond ASCII. As they match, the seller's
  // code is shown.
  ubl::InvoiceLine& l1 = addLine("\xC8\x98URUB M8", "\xC8\x99urub m8", std::string(" SKU-8 "));  // differs by case only
  l1.InvoicedQuantity = {D("3"), " h87 "};
  l1.Price.PriceAmount = {D("10"), "RON"};
  l1.LineExtensionAmount = {D("-5.005"), "RON"};
  l1.Item.ClassifiedTaxCategory = {"S", D("5.5"), "", "", "VAT"};
  l1.InvoicePeriod = ubl::Period{ubl::Date{2025, 3, 5}, std::nullopt};
  // With the description equal to the name and no code to replace it, the description ends up
  // empty.
  ubl::InvoiceLine& l2 = addLine("Servicii", "SERVICII", std::nullopt);  // no seller's code
  l2.Item.ClassifiedTaxCategory = {"O", std::nullopt, "", "", "VAT"};
  l2.InvoicePeriod = ubl::Period{std::nullopt, ubl::Date{2025, 3, 6}};
  ubl::InvoiceLine& l3 = addLine("Chirie", "  ", std::string("C-1"));
  // A period without either date, which has to print as nothing, not as a lone dash.
  l3.InvoicePeriod = ubl::Period{};
  addLine("Transport", " Transport Bucuresti ", std::string("T-1"));

  ubl::TaxTotal total;
  total.TaxAmount = ubl::Amount{D("0"), "RON"};
  // The blanks around the category and the reason are there to show which of them gets trimmed.
  total.TaxSubtotals.push_back(
      {{D("100"), "RON"}, {D("0"), "RON"}, {" S ", D("19.00"), "VATEX-EU-O", " Scutit ", "VAT"}});
  inv.TaxTotals.push_back(total);
  inv.LegalMonetaryTotal.AllowanceTotalAmount = ubl::Amount{D("0.00"), "RON"};
  inv.LegalMonetaryTotal.ChargeTotalAmount = ubl::Amount{D("1.5"), "RON"};
  // The second account holds only blanks and must not reach the IBAN list.
  inv.PaymentMeans =
      ubl::PaymentMeans{"30", "", {{" RO49AAAA1B31007593840000 ", "", std::nullopt}, {"  ", "", std::nullopt}}};
  inv.PaymentTerms = ubl::PaymentTerms{"  30 de zile  "};
  return inv;
}

TEST(BuildDocument, EdgeCases) {
  Document d = buildDocument(edgeInvoice(), "", false, renderTime());
  // The invoice sets no currency, so this is the default.
  EXPECT_EQ(d.Currency, "RON");
  EXPECT_EQ(d.Number, "F-1");
  EXPECT_EQ(d.DocLabel, "e-Factura F-1");
  // The type code and the customization are passed on untrimmed, unlike the number above.
  EXPECT_EQ(d.TypeCode, " 380");
  EXPECT_EQ(d.Customization, "urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1 ");
  EXPECT_EQ(d.IssueDate, "05.03.2025");
  EXPECT_EQ(d.DueDate, "");
  EXPECT_EQ(d.Notes, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(d.CompanyName, "Client SA");

  // No tax identifier: a legal identifier that is not a trade-register number is the CIF.
  EXPECT_EQ(d.Supplier, (DocumentParty{"Furnizor SRL", "12345678", "", "Capital social 200 RON", "111",
                                       "Str. Mare 1, Bl. 2, Sector 1, RO-B, RO, 010101", "a@b.ro", "0712"}));
  EXPECT_EQ(d.Customer, (DocumentParty{"Client SA", "RO987", "J40/1/2020", "", "", "", "", ""}));

  ASSERT_EQ(d.Lines.size(), 4u);
  // The period has a start only, so the dash stays with nothing after it. The amount -5.005 rounds
  // away from zero to -5.01.
  EXPECT_EQ(d.Lines[0], (DocumentLine{"1", "\xC8\x98URUB M8", "SKU-8", "3", "buc", "05.03.2025 \u2013 ", "5.5% (S)",
                                      "10.0000", "-5.01"}));
  // Quantity, price and amount were never set and print as zeros. A category without a rate still
  // shows 0%.
  EXPECT_EQ(d.Lines[1], (DocumentLine{"2", "Servicii", "", "0", "", " \u2013 06.03.2025", "0% (O)", "0.0000", "0.00"}));
  EXPECT_EQ(d.Lines[2].Desc, "C-1");
  EXPECT_EQ(d.Lines[2].Period, "");
  // Without a tax category there is no code to put in brackets.
  EXPECT_EQ(d.Lines[2].VAT, "0%");
  EXPECT_EQ(d.Lines[3].Desc, "Transport Bucuresti");

  ASSERT_EQ(d.TaxBreakdown.size(), 1u);
  // The category keeps its blanks while the reason is trimmed. The exemption code VATEX-EU-O does
  // not appear in the row.
  EXPECT_EQ(d.TaxBreakdown[0], (TaxRow{" S ", "19%", "100.00", "0.00", "Scutit"}));
  EXPECT_EQ(d.Totals.TotalTax, "0.00");
  // A zero allowance is hidden, while the zero tax above and the unset payable total below are
  // printed as 0.00.
  EXPECT_EQ(d.Totals.Allowance, "");
  EXPECT_EQ(d.Totals.Charge, "1.50");
  EXPECT_EQ(d.Totals.Prepaid, "");
  EXPECT_EQ(d.Totals.Payable, "0.00");
  EXPECT_EQ(d.IBANs, std::vector<std::string>{"RO49AAAA1B31007593840000"});
  EXPECT_EQ(d.PaymentTerms, "30 de zile");
}

TEST(BuildDocument, EmptyInvoiceGivesEmptyFieldsAndArrays) {
  Document d = buildDocument(ubl::Invoice{}, "", false, renderTime());
  nlohmann::ordered_json j = d;
  // An ordered_json object iterates in insertion order, so comparing this list checks the order of
  // the keys as well as their names.
  const std::vector<std::string> keys = {"mode",          "accent",   "font",         "has_watermark", "cancelled",
                                         "generated",     "title",    "company_name", "doc_label",     "number",
                                         "issue_date",    "due_date", "type_code",    "customization", "currency",
                                         "anaf_ref",      "supplier", "customer",     "notes",         "lines",
                                         "tax_breakdown", "totals",   "ibans",        "payment_terms"};
  std::vector<std::string> got;
  for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  for (const char* list : {"notes", "lines", "tax_breakdown", "ibans"}) {
    // Empty lists have to be written as [] and not as null, so that a reader can loop over them
    // without a check.
    EXPECT_TRUE(j[list].is_array()) << list;
    EXPECT_TRUE(j[list].empty()) << list;
  }
  // Without a number the label ends after its fixed text, with no trailing space.
  EXPECT_EQ(j["doc_label"], "e-Factura");
  EXPECT_EQ(j["currency"], "RON");
  EXPECT_EQ(j["issue_date"], "");
  // There is no tax total at all here, so the field is empty; a tax total of zero would give 0.00.
  EXPECT_EQ(j["totals"]["total_tax"], "");
  EXPECT_EQ(j["totals"]["payable"], "0.00");
  std::vector<std::string> partyKeys, totalKeys;
  for (auto it = j["supplier"].begin(); it != j["supplier"].end(); ++it) partyKeys.push_back(it.key());
  for (auto it = j["totals"].begin(); it != j["totals"].end(); ++it) totalKeys.push_back(it.key());
  EXPECT_EQ(partyKeys, (std::vector<std::string>{"name", "cif", "reg_com", "legal_form", "party_id", "address", "email",
                                                 "phone"}));
  EXPECT_EQ(totalKeys, (std::vector<std::string>{"line_extension", "tax_exclusive", "total_tax", "tax_inclusive",
                                                 "payable", "prepaid", "allowance", "charge"}));
  // Searching the raw text also proves that the output is compact and that these keys stand next
  // to each other.
  EXPECT_NE(documentJSON(d).find(R"("notes":[],"lines":[],"tax_breakdown":[])"), std::string::npos);
  EXPECT_NE(documentJSON(d).find(R"("ibans":[],"payment_terms":"")"), std::string::npos);
}

TEST(BuildDocument, LineAndRowKeysInOrder) {
  // The hand-made invoice is used because it has at least one line and one tax row to take keys
  // from.
  nlohmann::ordered_json j = buildDocument(edgeInvoice(), "", false, renderTime());
  std::vector<std::string> lineKeys, rowKeys;
  for (auto it = j["lines"][0].begin(); it != j["lines"][0].end(); ++it) lineKeys.push_back(it.key());
  for (auto it = j["tax_breakdown"][0].begin(); it != j["tax_breakdown"][0].end(); ++it) rowKeys.push_back(it.key());
  EXPECT_EQ(lineKeys,
            (std::vector<std::string>{"nr", "name", "desc", "qty", "unit", "period", "vat", "price", "amount"}));
  EXPECT_EQ(rowKeys, (std::vector<std::string>{"category", "pct", "taxable", "tax", "reason"}));
}

TEST(BuildDocument, InvalidTextDoesNotBreakTheJSON) {
  ubl::Invoice inv;
  // The string is split because "\xFF1" would be read as a single hex escape.
  inv.ID =
      "F\xFF"
      "1";
  std::string json = documentJSON(buildDocument(inv, "", false, renderTime()));
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8. By default nlohmann's dump throws on
  // invalid UTF-8, so the text must be repaired or the dump told to replace.
  EXPECT_NE(json.find("F\xEF\xBF\xBD"
                      "1"),
            std::string::npos);
}

TEST(BuildDocument, SameResultFromManyThreads) {
  const ubl::Invoice inv = readFile("ubl-tc434-example5.xml");
  const std::string expected = documentJSON(buildDocument(inv, "7", false, renderTime()));
  // Sized up front, so each thread writes only its own slot and the vector never reallocates under
  // them.
  std::vector<std::string> results(4);
  {
    // The jthreads join when this scope ends, which makes the results complete before they are
    // read below.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
      // The index is captured by value, because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) results[t] = documentJSON(buildDocument(inv, "7", false, renderTime()));
      });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace norvane::pdfexport
