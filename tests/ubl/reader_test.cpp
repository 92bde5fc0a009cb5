/*
 * Checks that readInvoice turns UBL 2.1 invoice XML into an Invoice record, for documents on disk
 * and for small ones written inline. Disk documents go from load through read to the field checks,
 * while most inline ones get their root and prefixes from wrap. Both load and read report a
 * failure and then hand back an empty value, so the calling test runs on until an ASSERT stops it.
 * Decimals and amounts are compared as text, which pins scale and currency as well as value. Later
 * tests cover namespaces, encodings, refused input and the wording of errors.
 */
#include "ubl/reader.h"

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "../support/credit_note.h"
#include "core/files.h"

namespace norvane::ubl {
namespace {

namespace fs = std::filesystem;

// Two tests scan this whole directory, so an XML file added here is picked up without being named,
// and the count at the end of EveryTestDocumentReads has to change with it.
const fs::path kDir = fs::path(NORVANE_TESTDATA_DIR) / "ubl-en16931";
// Joined to kDir as it stands, spaces and comma included, so it must match the file name on disk
// exactly.
const char* kBig = "FT G2G_TD01 con Allegato, Bonifico e Split Payment.xml";

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A file that can't be
// read is reported by name and gives "", which readInvoice then refuses as XML, so one missing
// file shows up as more than one failure.
std::string load(const std::string& name) {
  auto data = core::readFile(kDir / name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

// On a failed read the error text is reported here and a default Invoice comes back. Field checks
// after that fail too, so the first message is the one to look at.
Invoice read(std::string_view xml) {
  auto inv = readInvoice(xml);
  EXPECT_TRUE(inv.has_value()) << (inv ? "" : inv.error().text());
  return inv.value_or(Invoice{});
}

// Text comparison keeps the number of decimals in the check: "0.00" and "0" are different results
// here, and the reader is expected to keep the scale the document used.
std::string dec(const Decimal& d) {
  return d.toString();
}
// The marker can't be mistaken for a number, so a missing percentage and a zero one give different
// failures, and an empty optional is not dereferenced.
std::string dec(const std::optional<Decimal>& d) {
  return d ? d->toString() : "<absent>";
}
// Puts value and currency in one string, such as "20.73 EUR", so a single check covers both and a
// failure prints both.
std::string amt(const Amount& a) {
  return a.Value.toString() + " " + a.CurrencyID;
}
std::string amt(const std::optional<Amount>& a) {
  return a ? amt(*a) : "<absent>";
}

// A small invoice around the given elements, with the usual prefixes.
std::string wrap(std::string_view body) {
  // The body is pasted in unescaped, so callers write ready XML and may use cac and cbc without
  // declaring them. Unprefixed names fall into the Invoice-2 namespace unless the body declares
  // another default.
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
)") + std::string(body) +
         "\n</Invoice>\n";
}

TEST(ReadInvoice, DutchInvoiceFieldByField) {
  Invoice inv = read(load("ubl-tc434-example1.xml"));
  EXPECT_EQ(inv.CustomizationID, "urn:cen.eu:en16931:2017");
  EXPECT_EQ(inv.ID, "12115118");
  // The outer parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // commas in the Date would otherwise split the macro's arguments.
  EXPECT_EQ(inv.IssueDate, (Date{2015, 1, 9}));
  ASSERT_TRUE(inv.DueDate);
  EXPECT_EQ(*inv.DueDate, (Date{2015, 1, 9}));
  EXPECT_EQ(inv.InvoiceTypeCode, "380");
  ASSERT_EQ(inv.Notes.size(), 1u);
  EXPECT_TRUE(inv.Notes[0].starts_with("Alle leveringen zijn franco."));
  EXPECT_EQ(inv.DocumentCurrencyCode, "EUR");

  const Party& s = inv.AccountingSupplierParty;
  EXPECT_TRUE(s.PartyIdentifications.empty());
  EXPECT_EQ(s.PostalAddress.StreetName, "Postbus 7l");
  EXPECT_EQ(s.PostalAddress.CityName, "Velsen-Noord");
  EXPECT_EQ(s.PostalAddress.PostalZone, "1950 AB");
  EXPECT_EQ(s.PostalAddress.CountryCode, "NL");
  // Plain text fields have no absent state and come out as "", while optional ones such as
  // CompanyID below can tell a missing element from an empty one.
  EXPECT_EQ(s.PostalAddress.CountrySubentity, "");
  EXPECT_EQ(s.TaxCompanyID(), "NL8200.98.395.B.01");
  EXPECT_EQ(s.LegalEntity.RegistrationName, "De Koksmaat");
  EXPECT_EQ(s.LegalEntity.CompanyID, std::optional<std::string>("57151520"));
  EXPECT_FALSE(s.Contact);

  const Party& c = inv.AccountingCustomerParty;
  ASSERT_EQ(c.PartyIdentifications.size(), 1u);
  EXPECT_EQ(c.PartyIdentifications[0], "10202");
  EXPECT_TRUE(c.PartyTaxSchemes.empty());
  // With no tax schemes to look in, TaxCompanyID gives an empty string, so callers can ask without
  // checking the list first.
  EXPECT_EQ(c.TaxCompanyID(), "");
  EXPECT_EQ(c.LegalEntity.RegistrationName, "ODIN 59");
  EXPECT_FALSE(c.LegalEntity.CompanyID);
  ASSERT_TRUE(c.Contact);
  EXPECT_EQ(c.Contact->Name, "Dhr. J BLOKKER");
  EXPECT_EQ(c.Contact->Telephone, "");

  // Two payment means, each with its account: both accounts are kept.
  ASSERT_TRUE(inv.PaymentMeans);
  EXPECT_EQ(inv.PaymentMeans->PaymentMeansCode, "30");
  EXPECT_EQ(inv.PaymentMeans->PaymentID, "Deb. 10202 / Fact. 12115118");
  // The size is asserted before the two lookups by index below, because operator[] on a vector
  // does no bounds check.
  ASSERT_EQ(inv.PaymentMeans->PayeeFinancialAccounts.size(), 2u);
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts[0].ID, "NL57 RABO 0107307510");
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts[1].ID, "NL03 INGB 0004489902");
  EXPECT_FALSE(inv.PaymentMeans->PayeeFinancialAccounts[0].FinancialInstitutionBranchID);
  EXPECT_FALSE(inv.PaymentTerms);

  ASSERT_EQ(inv.TaxTotals.size(), 1u);
  EXPECT_EQ(amt(inv.TaxTotals[0].TaxAmount), "20.73 EUR");
  ASSERT_EQ(inv.TaxTotals[0].TaxSubtotals.size(), 2u);
  const TaxSubtotal& t2 = inv.TaxTotals[0].TaxSubtotals[1];
  EXPECT_EQ(amt(t2.TaxableAmount), "46.37 EUR");
  // The sample's own figures agree: 21% of 46.37 is 9.7377, which rounds to 9.74.
  EXPECT_EQ(amt(t2.TaxAmount), "9.74 EUR");
  EXPECT_EQ(t2.TaxCategory.ID, "S");
  EXPECT_EQ(dec(t2.TaxCategory.Percent), "21");
  EXPECT_EQ(t2.TaxCategory.TaxSchemeID, "VAT");

  const MonetaryTotal& m = inv.LegalMonetaryTotal;
  EXPECT_EQ(amt(m.LineExtensionAmount), "229.60 EUR");
  EXPECT_EQ(amt(m.TaxExclusiveAmount), "229.60 EUR");
  // Follows from the amounts above: 229.60 without tax plus 20.73 tax is 250.33.
  EXPECT_EQ(amt(m.TaxInclusiveAmount), "250.33 EUR");
  EXPECT_EQ(amt(m.PayableAmount), "250.33 EUR");
  // Totals the document leaves out stay empty and do not become zero, so a caller can tell "not
  // stated" from "0.00".
  EXPECT_FALSE(m.AllowanceTotalAmount);
  EXPECT_FALSE(m.ChargeTotalAmount);
  EXPECT_FALSE(m.PrepaidAmount);
  EXPECT_TRUE(inv.AllowanceCharges.empty());

  ASSERT_EQ(inv.InvoiceLines.size(), 20u);
  const InvoiceLine& l1 = inv.InvoiceLines[0];
  EXPECT_EQ(l1.ID, "1");
  EXPECT_EQ(dec(l1.InvoicedQuantity.Value), "2");
  EXPECT_EQ(l1.InvoicedQuantity.UnitCode, "EA");
  // Matches quantity times price: 2 at 9.95 is 19.90.
  EXPECT_EQ(amt(l1.LineExtensionAmount), "19.90 EUR");
  EXPECT_EQ(l1.Item.Name, "PATAT FRITES 10MM 10KG");
  EXPECT_EQ(l1.Item.Description, "");
  EXPECT_EQ(l1.Item.SellersItemID, std::optional<std::string>("166022"));
  EXPECT_EQ(l1.Item.ClassifiedTaxCategory.ID, "S");
  EXPECT_EQ(dec(l1.Item.ClassifiedTaxCategory.Percent), "6");
  EXPECT_EQ(amt(l1.Price.PriceAmount), "9.95 EUR");
  EXPECT_FALSE(l1.InvoicePeriod);
  // Texts are kept as written, trailing space included.
  EXPECT_EQ(inv.InvoiceLines[4].Item.Name, "KOFFIE BLIK 3,5KG SNELF ");
  // The first line is at 6%, so this shows that the tax category is read for the line itself and
  // not taken over from an earlier one.
  EXPECT_EQ(dec(inv.InvoiceLines[13].Item.ClassifiedTaxCategory.Percent), "21");
}

TEST(ReadInvoice, AllowancesTwoTaxTotalsAndFullParties) {
  Invoice inv = read(load("ubl-tc434-example5.xml"));
  EXPECT_EQ(inv.ID, "TOSL110");
  EXPECT_EQ(inv.ProfileID, "1");
  EXPECT_EQ(inv.DocumentCurrencyCode, "DKK");
  EXPECT_EQ(inv.TaxCurrencyCode, "EUR");
  EXPECT_EQ(inv.BuyerReference, "qwerty");
  // Comparing against an optional needs no ASSERT first: an empty DueDate simply compares unequal.
  EXPECT_EQ(inv.DueDate, std::optional<Date>(Date{2013, 5, 10}));

  const Party& s = inv.AccountingSupplierParty;
  EXPECT_EQ(s.PartyIdentifications, std::vector<std::string>{"5790000436101"});
  EXPECT_EQ(s.PartyNames, std::vector<std::string>{"SelCo"});
  EXPECT_EQ(s.PostalAddress.StreetName, "Hoofdstraat 4");
  EXPECT_EQ(s.PostalAddress.AdditionalStreetName, "Om de hoek");
  EXPECT_EQ(s.PostalAddress.CountrySubentity, "Overijssel");
  ASSERT_EQ(s.PartyTaxSchemes.size(), 2u);
  EXPECT_EQ(s.PartyTaxSchemes[1].TaxSchemeID, "LOC");
  // Compares addresses, so it proves which entry was picked and that TaxScheme points into the
  // party's own list. Such a pointer is good only as long as that vector lives and isn't
  // reallocated. The LOC entry at index 1 is passed over.
  EXPECT_EQ(s.TaxScheme(), &s.PartyTaxSchemes[0]);
  EXPECT_EQ(s.LegalEntity.CompanyLegalForm, "Export");
  ASSERT_TRUE(s.Contact);
  EXPECT_EQ(s.Contact->Telephone, "+3198989898");
  EXPECT_EQ(s.Contact->ElectronicMail, "Anthon@Selco.nl");
  EXPECT_EQ(inv.AccountingCustomerParty.LegalEntity.RegistrationName, "Buyercompany ltd");
  EXPECT_EQ(inv.AccountingCustomerParty.PostalAddress.AdditionalStreetName, "5th floor");

  // Payment means without a payee account: present, with no accounts.
  ASSERT_TRUE(inv.PaymentMeans);
  EXPECT_EQ(inv.PaymentMeans->PaymentMeansCode, "49");
  EXPECT_TRUE(inv.PaymentMeans->PayeeFinancialAccounts.empty());
  ASSERT_TRUE(inv.PaymentTerms);
  EXPECT_EQ(inv.PaymentTerms->Note, "50% prepaid, 50% within one month");

  ASSERT_EQ(inv.AllowanceCharges.size(), 2u);
  const AllowanceCharge& a = inv.AllowanceCharges[0];
  // False marks an allowance and true a charge. Both kinds share one list in document order, so
  // the flag is what separates this entry from the "Packaging" charge at index 1.
  EXPECT_FALSE(a.ChargeIndicator);
  EXPECT_EQ(a.AllowanceChargeReasonCode, "100");
  EXPECT_EQ(a.AllowanceChargeReason, "Loyal customer");
  EXPECT_EQ(dec(a.MultiplierFactorNumeric), "10");
  EXPECT_EQ(amt(a.Amount), "150.00 DKK");
  // The three numbers fit together: 10% of 1500.00 is 150.00.
  EXPECT_EQ(amt(a.BaseAmount), "1500.00 DKK");
  // TaxCategory is a plain member that exists either way, so this flag is what tells a category
  // that was read from a default one. The line allowance further down has it false.
  EXPECT_TRUE(a.HasTaxCategory);
  EXPECT_EQ(a.TaxCategory.ID, "S");
  EXPECT_EQ(dec(a.TaxCategory.Percent), "25");
  EXPECT_TRUE(inv.AllowanceCharges[1].ChargeIndicator);
  EXPECT_EQ(inv.AllowanceCharges[1].AllowanceChargeReason, "Packaging");

  ASSERT_EQ(inv.TaxTotals.size(), 2u);
  EXPECT_EQ(amt(inv.TaxTotals[0].TaxAmount), "675.00 DKK");
  EXPECT_EQ(inv.TaxTotals[0].TaxSubtotals.size(), 2u);
  // The second total is in the tax currency, EUR, not the document currency, DKK. It has an amount
  // but no subtotals, so code that needs the breakdown has to use the first one.
  EXPECT_EQ(amt(inv.TaxTotals[1].TaxAmount), "628.62 EUR");
  EXPECT_TRUE(inv.TaxTotals[1].TaxSubtotals.empty());

  const MonetaryTotal& m = inv.LegalMonetaryTotal;
  EXPECT_EQ(amt(m.AllowanceTotalAmount), "150.00 DKK");
  EXPECT_EQ(amt(m.ChargeTotalAmount), "150.00 DKK");
  EXPECT_EQ(amt(m.PrepaidAmount), "2337.50 DKK");
  // Prepaid and payable are equal halves of 4675.00, in line with the 50% payment terms checked
  // above.
  EXPECT_EQ(amt(m.PayableAmount), "2337.50 DKK");

  ASSERT_EQ(inv.InvoiceLines.size(), 3u);
  const InvoiceLine& l1 = inv.InvoiceLines[0];
  EXPECT_EQ(l1.Notes, std::vector<std::string>{"first line"});
  ASSERT_TRUE(l1.InvoicePeriod);
  // Start and end are separate optionals, because a period may state just one of them, as
  // AbsentAndEmptyElementsDiffer shows.
  EXPECT_EQ(l1.InvoicePeriod->StartDate, std::optional<Date>(Date{2013, 3, 10}));
  EXPECT_EQ(l1.InvoicePeriod->EndDate, std::optional<Date>(Date{2013, 4, 10}));
  // Line allowances are the line's own; the one inside cac:Price is not.
  ASSERT_EQ(l1.AllowanceCharges.size(), 2u);
  EXPECT_EQ(amt(l1.AllowanceCharges[0].Amount), "100.00 DKK");
  EXPECT_FALSE(l1.AllowanceCharges[0].HasTaxCategory);
  EXPECT_EQ(l1.Item.Description, "Printing paper, 2mm");
  EXPECT_EQ(l1.Item.Name, "Printing paper");
  EXPECT_EQ(l1.Item.SellersItemID, std::optional<std::string>("JB007"));
  EXPECT_EQ(amt(l1.Price.PriceAmount), "1.00 DKK");
  // The base quantity is optional, so it must be checked before the two dereferences that follow.
  ASSERT_TRUE(l1.Price.BaseQuantity);
  EXPECT_EQ(dec(l1.Price.BaseQuantity->Value), "1");
  EXPECT_EQ(l1.Price.BaseQuantity->UnitCode, "EA");
  EXPECT_EQ(inv.InvoiceLines[2].Item.Description, "");
  EXPECT_EQ(dec(inv.InvoiceLines[2].Item.ClassifiedTaxCategory.Percent), "12");
}

// Covers both sides of credit notes: the raw document is refused because of its root element, and
// the same text reads normally once the test helper has recast it as an Invoice.
TEST(ReadInvoice, CreditNoteInInvoiceForm) {
  std::string raw = load("ubl-tc434-creditnote1.xml");
  auto direct = readInvoice(raw);
  // Fatal because the next check calls error(), which is valid only when there is no value.
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().text().find("not a UBL 2.1 Invoice"), std::string::npos) << direct.error().text();

  Invoice inv = read(testutil::creditNoteAsInvoice(raw));
  EXPECT_EQ(inv.ID, "018304 / 28865");
  EXPECT_EQ(inv.IssueDate, (Date{2019, 9, 23}));
  EXPECT_FALSE(inv.DueDate);
  // The type code, not the record type, is what marks this as a credit note after conversion; the
  // ordinary invoice above has 380.
  EXPECT_EQ(inv.InvoiceTypeCode, "381");
  EXPECT_EQ(inv.AccountingSupplierParty.TaxCompanyID(), "BE0000000196");
  EXPECT_EQ(inv.AccountingSupplierParty.Contact->ElectronicMail, "john.doole@mysuppliercompany.be");
  ASSERT_TRUE(inv.PaymentMeans);
  ASSERT_EQ(inv.PaymentMeans->PayeeFinancialAccounts.size(), 1u);
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts[0].ID, "BE91000000143476");
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts[0].FinancialInstitutionBranchID,
            std::optional<std::string>("BPOTBEB1"));
  ASSERT_EQ(inv.TaxTotals.size(), 1u);
  // Uses at(), which throws on an empty list, so a missing subtotal fails the test instead of
  // reading past the end.
  const TaxCategory& cat = inv.TaxTotals[0].TaxSubtotals.at(0).TaxCategory;
  EXPECT_EQ(cat.ID, "E");
  // The zero rate is present and keeps its two decimals. An absent Percent would give "<absent>".
  EXPECT_EQ(dec(cat.Percent), "0.00");
  EXPECT_EQ(cat.TaxExemptionReason, "Taxes are not applicable");
  ASSERT_EQ(inv.InvoiceLines.size(), 1u);
  const InvoiceLine& l = inv.InvoiceLines[0];
  EXPECT_EQ(dec(l.InvoicedQuantity.Value), "1.00");
  EXPECT_EQ(l.InvoicedQuantity.UnitCode, "C62");
  EXPECT_EQ(amt(l.LineExtensionAmount), "100.11 EUR");  // a credit note keeps its positive amounts
  // The accented letters are compared as bytes, so this source file has to stay in UTF-8.
  EXPECT_EQ(l.Item.Description, "Exonération du versement du PP");
  EXPECT_EQ(l.Item.Name, "Exonération du versement du PP");
}

TEST(ReadInvoice, LargeDocumentWithAttachment) {
  std::string raw = load(kBig);
  // Makes sure the sample is still a large one. If it were swapped for a file of 3,000,000 bytes
  // or less, the test would no longer cover what it is named for.
  ASSERT_GT(raw.size(), 3'000'000u);
  Invoice inv = read(raw);
  EXPECT_EQ(inv.ID, "1316/85");
  EXPECT_EQ(inv.IssueDate, (Date{2020, 2, 13}));
  EXPECT_FALSE(inv.DueDate);
  EXPECT_EQ(inv.Notes, std::vector<std::string>{"Scissione Pagamenti"});
  EXPECT_EQ(inv.AccountingSupplierParty.LegalEntity.RegistrationName,
            "Azienda Unita Sanitaria Locale di Reggio Emilia");
  EXPECT_EQ(inv.AccountingSupplierParty.PostalAddress.CountrySubentity, "RE");
  EXPECT_EQ(inv.AccountingCustomerParty.TaxCompanyID(), "IT02241850367");
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts.at(0).ID, "IT64W0100003245243300306301");
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts.at(0).FinancialInstitutionBranchID,
            std::optional<std::string>("UNCRIT2B"));
  EXPECT_EQ(inv.PaymentTerms->Note, "D.LGS. 231/2002 S.M.I");
  EXPECT_EQ(amt(inv.LegalMonetaryTotal.PrepaidAmount), "274.12 EUR");
  EXPECT_EQ(amt(inv.LegalMonetaryTotal.PayableAmount), "1246.00 EUR");
  EXPECT_EQ(inv.TaxTotals.at(0).TaxSubtotals.at(0).TaxCategory.ID, "B");
  ASSERT_EQ(inv.InvoiceLines.size(), 1u);
  EXPECT_EQ(inv.InvoiceLines[0].Item.Name, "EBIXA 5MG/EROGAZIONE SOL. ORALE 50 ML");
  EXPECT_EQ(dec(inv.InvoiceLines[0].InvoicedQuantity.Value), "20");
}

// Two samples with unusual values: one where quantity, tax and total are below zero, and one with
// a free-form address line and a price with four decimals.
TEST(ReadInvoice, NegativeAmountsAndAddressLines) {
  Invoice neg = read(load("BIS3_Invoice_negativ.XML"));
  // Signs are read as written. The sums hold: -1 at 625743.54 is -625743.54, and adding the tax of
  // -156435.89 gives -782179.43.
  EXPECT_EQ(amt(neg.LegalMonetaryTotal.PayableAmount), "-782179.43 DKK");
  EXPECT_EQ(amt(neg.TaxTotals.at(0).TaxAmount), "-156435.89 DKK");
  const InvoiceLine& l = neg.InvoiceLines.at(0);
  EXPECT_EQ(dec(l.InvoicedQuantity.Value), "-1");
  EXPECT_EQ(l.InvoicedQuantity.UnitCode, "KWH");
  // The price stays positive; the minus sign of this line sits on the quantity.
  EXPECT_EQ(amt(l.Price.PriceAmount), "625743.54 DKK");
  EXPECT_EQ(neg.AccountingCustomerParty.PostalAddress.StreetName, "Bjerkåsholmen 125");
  EXPECT_EQ(neg.AccountingSupplierParty.LegalEntity.CompanyID, std::optional<std::string>("DK12345678"));

  Invoice disc = read(load("sample-discount-price.xml"));
  EXPECT_EQ(disc.AccountingSupplierParty.PostalAddress.AddressLines, std::vector<std::string>{"ULICA 1, 10000 SPLIT"});
  EXPECT_EQ(disc.AccountingSupplierParty.PartyIdentifications, std::vector<std::string>{"46830600751"});
  ASSERT_TRUE(disc.PaymentMeans);
  EXPECT_EQ(disc.PaymentMeans->PaymentMeansCode, "4");
  EXPECT_TRUE(disc.PaymentMeans->PayeeFinancialAccounts.empty());
  const InvoiceLine& dl = disc.InvoiceLines.at(0);
  // Three decimals in the quantity and four in the price survive, so neither is rounded to the two
  // places usual for money.
  EXPECT_EQ(dec(dl.InvoicedQuantity.Value), "100.000");
  EXPECT_EQ(amt(dl.Price.PriceAmount), "0.1212 EUR");
  EXPECT_TRUE(dl.AllowanceCharges.empty());
  EXPECT_FALSE(dl.Item.SellersItemID);
}

TEST(ReadInvoice, EveryTestDocumentReads) {
  // This counter hides the read helper inside the test, which is why the loop calls readInvoice
  // directly.
  int read = 0;
  for (const auto& entry : fs::directory_iterator(kDir)) {
    std::string name = entry.path().filename().string();
    std::string ext = entry.path().extension().string();
    // The comparison is case-sensitive, so both spellings are listed; BIS3_Invoice_negativ.XML
    // would be skipped without the second.
    if (ext != ".xml" && ext != ".XML") continue;
    std::string xml = load(name);
    // The root of a credit note is refused by the reader, so such files are spotted by the end of
    // their namespace name and converted first.
    if (xml.find("xsd:CreditNote-2") != std::string::npos) xml = testutil::creditNoteAsInvoice(xml);
    auto inv = readInvoice(xml);
    // Stops at the first document that fails, since the checks below dereference inv. The file
    // name is in the message because the directory order is unspecified.
    ASSERT_TRUE(inv.has_value()) << name << ": " << inv.error().text();
    EXPECT_FALSE(inv->ID.empty()) << name;
    EXPECT_TRUE(inv->IssueDate.isSet()) << name;
    EXPECT_FALSE(inv->InvoiceLines.empty()) << name;
    EXPECT_FALSE(inv->AccountingSupplierParty.LegalEntity.RegistrationName.empty()) << name;
    ++read;
  }
  // Without an exact count, an empty directory or a wrong extension filter would let the loop pass
  // without checking anything. Update it when a sample is added or removed.
  EXPECT_EQ(read, 19);
}

// The same document under other prefixes reads to the same record.
TEST(ReadInvoice, PrefixesDoNotMatter) {
  const std::string original = load("ubl-tc434-example5.xml");
  // The variants below are compared to this as whole records, so a field lost under another prefix
  // shows up even though no check names it.
  const Invoice expected = read(original);
  const std::string cac = "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2";
  const std::string cbc = "urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2";

  // Everything prefixed, the root as ubl:Invoice, no default namespace.
  std::string prefixed = std::regex_replace(original, std::regex(R"(<Invoice\b)"), "<ubl:Invoice");
  // The closing tag has to change together with the opening one, or the document would not be well
  // formed and the read would fail for the wrong reason.
  prefixed = std::regex_replace(prefixed, std::regex(R"(</Invoice>)"), "</ubl:Invoice>");
  // Turns the default declaration into one for the new ubl prefix. Without it the root's prefix
  // would be unbound and the document would not count as an Invoice.
  prefixed =
      std::regex_replace(prefixed, std::regex(R"(xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2")"),
                         "xmlns:ubl=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\"");
  // Guards against patterns that match nothing, for then the comparison below would pass on
  // unchanged text.
  ASSERT_NE(prefixed, original);
  EXPECT_EQ(read(prefixed), expected);

  // Other prefix names.
  std::string renamed = std::regex_replace(original, std::regex(R"(\bcac:)"), "agg:");
  renamed = std::regex_replace(renamed, std::regex(R"(\bcbc:)"), "b:");
  // The pattern for cac followed by a colon doesn't match the declaration, where an equals sign
  // follows the prefix, so the declarations need their own replacements.
  renamed = std::regex_replace(renamed, std::regex(R"(xmlns:cac=)"), "xmlns:agg=");
  renamed = std::regex_replace(renamed, std::regex(R"(xmlns:cbc=)"), "xmlns:b=");
  EXPECT_EQ(read(renamed), expected);

  // Basic components in a default namespace declared on each element.
  std::string defaults = std::regex_replace(original, std::regex(R"(<cbc:(\w+))"), "<$1 xmlns=\"" + cbc + "\"");
  // Each opening cbc:ID has become a plain ID with its own xmlns. A closing tag can't carry
  // attributes, so it just drops the prefix.
  defaults = std::regex_replace(defaults, std::regex(R"(</cbc:(\w+)>)"), "</$1>");
  EXPECT_EQ(read(defaults), expected);

  // Aggregates under a default namespace declared on the party wrappers.
  std::string nested = wrap(R"(<cbc:ID>N1</cbc:ID>
<AccountingSupplierParty xmlns=")" +
                            cac + R"("><Party><PartyLegalEntity>
  <RegistrationName xmlns=")" +
                            cbc + R"(">Furnizor SRL</RegistrationName>
</PartyLegalEntity></Party></AccountingSupplierParty>)");
  // Three default namespaces are nested here: Invoice-2 from wrap, aggregates from the party
  // wrapper inwards, and basic components on the name alone. The innermost declaration has to win
  // at each level.
  Invoice n = read(nested);
  EXPECT_EQ(n.ID, "N1");
  EXPECT_EQ(n.AccountingSupplierParty.LegalEntity.RegistrationName, "Furnizor SRL");
}

TEST(ReadInvoice, ElementsOfOtherNamespacesAreIgnored) {
  // A foreign element with a known local name, and a prefix rebound locally.
  Invoice inv = read(wrap(R"(<x:ID xmlns:x="urn:example:other">WRONG</x:ID>
<cbc:ID>RIGHT</cbc:ID>
<cbc:Note xmlns:cbc="urn:example:other">foreign note</cbc:Note>
<cbc:Note>real note</cbc:Note>)"));
  // The foreign ID comes first in the document, so this fails if elements are matched by local
  // name alone.
  EXPECT_EQ(inv.ID, "RIGHT");
  // The first Note rebinds cbc on itself. A declaration also applies to the element that carries
  // it, so the prefix text alone doesn't decide.
  EXPECT_EQ(inv.Notes, std::vector<std::string>{"real note"});

  // The right names in the wrong namespace give nothing.
  Invoice wrongNS = read(R"(<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
    xmlns:cbc="urn:example:not-ubl"><cbc:ID>X</cbc:ID></Invoice>)");
  // The root is a proper Invoice, so the read succeeds and the unknown child is skipped without an
  // error.
  EXPECT_EQ(wrongNS.ID, "");

  // Unlike a stray child, a root outside the UBL namespace is an error, and the message says that
  // it had none.
  auto noNS = readInvoice("<Invoice><ID>1</ID></Invoice>");
  ASSERT_FALSE(noNS.has_value());
  EXPECT_EQ(noNS.error().text(), R"(root element "Invoice" (no namespace) is not a UBL 2.1 Invoice)");
}

// Declarations only on the root: every prefix bound to a UBL namespace
// counts, and only those.
TEST(ReadInvoice, PrefixesDeclaredOnTheRootOnly) {
  // Two prefixes, cbc and b2, share the basic namespace, and the default one is the aggregate
  // namespace. The prefixes y and cbcx are declared nowhere, yet their elements must be skipped
  // without making the read fail.
  Invoice inv = read(R"(<u:Invoice xmlns:u="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"
 xmlns:b2="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"
 xmlns:x="urn:example:other"
 xmlns="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2">
<x:ID>foreign</x:ID><ID>aggregate</ID><y:ID>unbound</y:ID><xml:ID>xml</xml:ID><cbcx:ID>near miss</cbcx:ID>
<b2:ID>RIGHT</b2:ID><cbc:ID>second</cbc:ID>
<cbc:Note>one</cbc:Note><x:Note>foreign</x:Note><b2:Note>two</b2:Note><cbc:Notes>longer name</cbc:Notes>
<AccountingSupplierParty><Party><PartyLegalEntity><b2:RegistrationName>Furnizor</b2:RegistrationName>
</PartyLegalEntity></Party></AccountingSupplierParty>
<cbc:AccountingCustomerParty><Party><PartyLegalEntity><cbc:RegistrationName>wrong</cbc:RegistrationName>
</PartyLegalEntity></Party></cbc:AccountingCustomerParty>
</u:Invoice>)");
  // Of the two IDs that count, b2:ID stands first and wins over cbc:ID. The unprefixed ID is an
  // aggregate name here and is passed over.
  EXPECT_EQ(inv.ID, "RIGHT");
  EXPECT_EQ(inv.Notes, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(inv.AccountingSupplierParty.LegalEntity.RegistrationName, "Furnizor");
  // The wrapper itself is in the basic namespace, so its whole subtree is ignored, even though the
  // name inside carries the right prefix.
  EXPECT_EQ(inv.AccountingCustomerParty.LegalEntity.RegistrationName, "");
}

// Parsing in place gives the same record as parsing a copy.
TEST(ReadInvoice, InPlaceReadingMatches) {
  for (const auto& entry : fs::directory_iterator(kDir)) {
    if (entry.path().extension() != ".xml") continue;
    std::string xml = load(entry.path().filename().string());
    // Runs before the in-place read, while xml still holds the text as it was loaded.
    auto copied = readInvoice(xml);
    auto inPlace = readInvoiceUTF8(xml);
    ASSERT_EQ(copied.has_value(), inPlace.has_value()) << entry.path();
    if (copied) {
      EXPECT_EQ(*copied, *inPlace) << entry.path();
    } else {
      // Credit notes are not converted in this test, so ubl-tc434-creditnote1.xml takes this
      // branch, and both ways of reading must give the same message.
      EXPECT_EQ(copied.error().text(), inPlace.error().text()) << entry.path();
    }
  }
}

TEST(ReadInvoice, RefusesDocumentTypeDeclarations) {
  // An internal entity, an external identifier, and entities nested in entities, where b would
  // expand to 8 times 10 characters.
  const char* docs[] = {
      R"(<?xml version="1.0"?><!DOCTYPE Invoice [<!ENTITY x "EXPANDED">]>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"><cbc:ID>&x;</cbc:ID></Invoice>)",
      R"(<?xml version="1.0"?><!DOCTYPE Invoice SYSTEM "file:///etc/passwd">
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"/>)",
      R"(<!DOCTYPE Invoice [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2">&b;</Invoice>)",
  };
  for (const char* d : docs) {
    auto inv = readInvoice(d);
    ASSERT_FALSE(inv.has_value()) << d;
    // One message serves all three documents: the declaration itself is refused, whatever it
    // contains.
    EXPECT_EQ(inv.error().text(), "parse xml: document type declarations are not allowed");
  }
  // Without a declaration an unknown entity is never expanded either.
  auto inv = readInvoice(wrap("<cbc:ID>a&amp;b &#x219; &x;</cbc:ID>"));
  ASSERT_TRUE(inv.has_value());
  // The predefined entity and the numeric reference are decoded, while the undefined one stays as
  // literal text and doesn't fail the read.
  EXPECT_EQ(inv->ID, "a&b ș &x;");
}

TEST(ReadInvoice, ErrorsNameTheElement) {
  // The body goes through wrap, and error is the complete message, compared exactly.
  struct Case {
    std::string body;
    std::string error;
  };
  // A message gives the outer element, a number counted from 1 where that element can repeat, then
  // the failing element. Levels between are left out: a bad Percent reports cac:TaxTotal 1 without
  // its subtotal or category. Dates are checked against the calendar, so 30 February fails even in
  // a leap year. An empty date or decimal is an error, whereas a missing one is accepted.
  const Case cases[] = {
      {"<cbc:IssueDate>2024-02-30</cbc:IssueDate>", R"(cbc:IssueDate: invalid date "2024-02-30")"},
      {"<cbc:IssueDate>05.03.2025</cbc:IssueDate>", R"(cbc:IssueDate: invalid date "05.03.2025")"},
      {"<cbc:DueDate></cbc:DueDate>", R"(cbc:DueDate: invalid date "")"},
      {"<cac:LegalMonetaryTotal><cbc:PayableAmount currencyID=\"RON\">1.234,50</cbc:PayableAmount>"
       "</cac:LegalMonetaryTotal>",
       R"(cac:LegalMonetaryTotal: cbc:PayableAmount: invalid decimal "1.234,50")"},
      {"<cac:InvoiceLine><cbc:ID>1</cbc:ID></cac:InvoiceLine><cac:InvoiceLine><cbc:ID>2</cbc:ID>"
       "<cbc:LineExtensionAmount>x</cbc:LineExtensionAmount></cac:InvoiceLine>",
       R"(cac:InvoiceLine 2: cbc:LineExtensionAmount: invalid decimal "x")"},
      {"<cac:AllowanceCharge><cbc:ChargeIndicator>yes</cbc:ChargeIndicator></cac:AllowanceCharge>",
       R"(cac:AllowanceCharge 1: cbc:ChargeIndicator: invalid boolean "yes")"},
      {"<cac:TaxTotal><cac:TaxSubtotal><cac:TaxCategory><cbc:Percent></cbc:Percent></cac:TaxCategory>"
       "</cac:TaxSubtotal></cac:TaxTotal>",
       R"(cac:TaxTotal 1: cbc:Percent: invalid decimal "")"},
      {"<cac:AccountingCustomerParty><cac:Party><cac:PostalAddress/></cac:Party></cac:AccountingCustomerParty>"
       "<cac:InvoiceLine><cac:InvoicePeriod><cbc:StartDate>2024-1-1</cbc:StartDate></cac:InvoicePeriod>"
       "</cac:InvoiceLine>",
       R"(cac:InvoiceLine 1: cbc:StartDate: invalid date "2024-1-1")"},
  };
  for (const auto& c : cases) {
    auto inv = readInvoice(wrap(c.body));
    ASSERT_FALSE(inv.has_value()) << c.body;
    EXPECT_EQ(inv.error().text(), c.error);
  }
  auto broken = readInvoice("<Invoice><cbc:ID>1</Invoice>");
  ASSERT_FALSE(broken.has_value());
  // Only the start is compared, because the rest of the message describes the syntax error in
  // detail.
  EXPECT_TRUE(broken.error().text().starts_with("parse xml: ")) << broken.error().text();
  auto empty = readInvoice("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().text().starts_with("parse xml: ")) << empty.error().text();
}

TEST(ReadInvoice, AbsentAndEmptyElementsDiffer) {
  Invoice inv = read(wrap(R"(<cbc:ID> 7 </cbc:ID>
<cac:AccountingSupplierParty><cac:Party>
  <cac:PartyTaxScheme><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>
  <cac:PartyLegalEntity><cbc:RegistrationName>A</cbc:RegistrationName><cbc:CompanyID></cbc:CompanyID></cac:PartyLegalEntity>
  <cac:Contact/>
</cac:Party></cac:AccountingSupplierParty>
<cac:AccountingCustomerParty><cac:Party>
  <cac:PartyTaxScheme><cbc:CompanyID>RO1</cbc:CompanyID></cac:PartyTaxScheme>
</cac:Party></cac:AccountingCustomerParty>
<cac:PaymentMeans><cbc:PaymentMeansCode>10</cbc:PaymentMeansCode></cac:PaymentMeans>
<cac:PaymentMeans><cbc:PaymentMeansCode>30</cbc:PaymentMeansCode>
  <cac:PayeeFinancialAccount><cbc:ID>RO49AAAA1B31007593840000</cbc:ID><cbc:Name>Cont</cbc:Name>
    <cac:FinancialInstitutionBranch/></cac:PayeeFinancialAccount></cac:PaymentMeans>
<cac:PaymentTerms/>
<cac:TaxTotal><cac:TaxSubtotal><cac:TaxCategory><cbc:ID> </cbc:ID></cac:TaxCategory></cac:TaxSubtotal></cac:TaxTotal>
<cac:InvoiceLine><cac:InvoicePeriod><cbc:EndDate>2025-03-05+02:00</cbc:EndDate></cac:InvoicePeriod>
  <cac:Item><cac:SellersItemIdentification/></cac:Item></cac:InvoiceLine>
<cac:InvoiceLine><cac:InvoicePeriod/><cac:Item><cbc:Name>x</cbc:Name></cac:Item></cac:InvoiceLine>)"));
  // Surrounding spaces are kept; a caller that wants them gone has to trim.
  EXPECT_EQ(inv.ID, " 7 ");
  EXPECT_FALSE(inv.IssueDate.isSet());
  EXPECT_FALSE(inv.DueDate);
  const Party& s = inv.AccountingSupplierParty;
  ASSERT_EQ(s.PartyTaxSchemes.size(), 1u);
  EXPECT_FALSE(s.PartyTaxSchemes[0].CompanyID);
  // The element is there but empty, so the optional holds "". The tax scheme above has no
  // CompanyID element at all and gives an empty optional.
  EXPECT_EQ(s.LegalEntity.CompanyID, std::optional<std::string>(""));
  ASSERT_TRUE(s.Contact);
  // An empty cac:Contact still creates a contact, equal to a default one, while the customer
  // below, without that element, gets none.
  EXPECT_EQ(*s.Contact, Contact{});
  EXPECT_EQ(inv.AccountingCustomerParty.TaxCompanyID(), "RO1");  // no VAT scheme: the first one
  EXPECT_FALSE(inv.AccountingCustomerParty.Contact);
  EXPECT_FALSE(inv.AccountingCustomerParty.HasLegalEntity);

  ASSERT_TRUE(inv.PaymentMeans);
  // The single-valued fields come from the first payment means: its code 10 stays, although the
  // only account comes from the second, whose code is 30.
  EXPECT_EQ(inv.PaymentMeans->PaymentMeansCode, "10");
  ASSERT_EQ(inv.PaymentMeans->PayeeFinancialAccounts.size(), 1u);
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts[0].Name, "Cont");
  // The branch element is present without an ID inside, which counts as an empty ID and not as an
  // absent one.
  EXPECT_EQ(inv.PaymentMeans->PayeeFinancialAccounts[0].FinancialInstitutionBranchID, std::optional<std::string>(""));
  ASSERT_TRUE(inv.PaymentTerms);
  EXPECT_EQ(inv.PaymentTerms->Note, "");
  ASSERT_EQ(inv.TaxTotals.size(), 1u);
  EXPECT_FALSE(inv.TaxTotals[0].TaxAmount);
  EXPECT_EQ(inv.TaxTotals[0].TaxSubtotals.at(0).TaxCategory.ID, " ");
  EXPECT_FALSE(inv.TaxTotals[0].TaxSubtotals.at(0).TaxCategory.Percent);

  ASSERT_EQ(inv.InvoiceLines.size(), 2u);
  const InvoiceLine& l1 = inv.InvoiceLines[0];
  ASSERT_TRUE(l1.InvoicePeriod);
  EXPECT_FALSE(l1.InvoicePeriod->StartDate);
  // The offset after the date is accepted and dropped; the day is not shifted to another time
  // zone.
  EXPECT_EQ(l1.InvoicePeriod->EndDate, std::optional<Date>(Date{2025, 3, 5}));
  EXPECT_EQ(l1.Item.SellersItemID, std::optional<std::string>(""));
  // Quantity is not optional, so a line without one reads as zero.
  EXPECT_TRUE(l1.InvoicedQuantity.Value.isZero());
  ASSERT_TRUE(inv.InvoiceLines[1].InvoicePeriod);
  EXPECT_EQ(*inv.InvoiceLines[1].InvoicePeriod, Period{});
}

TEST(ReadInvoice, TextEncodingsAndCharacterData) {
  const std::string body =
      "<cbc:ID>F-1</cbc:ID><cbc:Note>a<!-- c -->b<![CDATA[<c> & d]]></cbc:Note>"
      "<cbc:IssueDate>2024-02-29Z</cbc:IssueDate>";
  Invoice base = read(wrap(body));
  // Text, CDATA and the text after a comment are joined: "a", then "b", then the CDATA content
  // with its markup characters kept as they are.
  EXPECT_EQ(base.Notes, std::vector<std::string>{"ab<c> & d"});
  EXPECT_EQ(base.IssueDate, (Date{2024, 2, 29}));

  // A byte-order mark changes nothing.
  EXPECT_EQ(read("\xEF\xBB\xBF" + wrap(body)), base);

  // Latin-1 bytes under a Latin-1 declaration.
  std::string latin = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"><cbc:Note>)"
                      "\xE2n \xEEnc\xE2rcare</cbc:Note></Invoice>";
  // These bytes are not valid UTF-8, because E2 is followed by a plain "n", so the declared
  // encoding has to be used.
  EXPECT_EQ(read(latin).Notes, std::vector<std::string>{"ân încârcare"});

  // UTF-16 with its mark.
  std::string utf8 = wrap("<cbc:Note>\xC8\x99i \xC8\x9B</cbc:Note>");
  // FF FE is the little-endian mark, so the loop below must write the low byte of each unit first.
  std::string utf16 = "\xFF\xFE";
  // The test text is within the BMP: one code unit per character.
  for (size_t i = 0; i < utf8.size();) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and spoil the masks
    // and shifts below.
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    if (c < 0x80) {
      cp = c, i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      // For C8 99 this gives (0x08 << 6) | 0x19 = 0x219, stored as bytes 19 02.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu), i += 2;
    } else {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
      i += 3;
    }
    utf16.push_back(static_cast<char>(cp & 0xFF));
    utf16.push_back(static_cast<char>(cp >> 8));
  }
  EXPECT_EQ(read(utf16).Notes, std::vector<std::string>{"\xC8\x99i \xC8\x9B"});

  // Valid UTF-8 is read as UTF-8 even under a Latin-1 declaration (it was
  // converted before it came here).
  std::string converted = R"(<?xml version="1.0" encoding="windows-1252"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"><cbc:Note>)"
                          "\xC3\xA2</cbc:Note></Invoice>";
  // Decoded by its declaration, this pair of bytes would turn into two characters instead of one.
  EXPECT_EQ(read(converted).Notes, std::vector<std::string>{"\xC3\xA2"});
}

}  // namespace
}  // namespace norvane::ubl
