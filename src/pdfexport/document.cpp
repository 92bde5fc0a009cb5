/*
 * Flattens a parsed UBL invoice into a Document of display-ready strings and writes that as JSON.
 * buildDocument drives the work: it hands the parties to partyBlock and the lines to lineBlock,
 * and small helpers format amounts, percentages, quantities and dates. Missing optional values
 * mostly end up as empty strings rather than errors. The to_json overloads then fix key names and
 * order, and documentJSON and documentRecord return the result as text or as a JSON object.
 */
#include "pdfexport/document.h"

#include <fmt/format.h>

#include "ubl/text.h"
#include "ublparty/ublparty.h"

namespace norvane::pdfexport {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(ubl::trim(s));
}

std::string trimmedOpt(const std::optional<std::string>& s) {
  return s ? trimmed(*s) : std::string();
}

// Shared by both parties. Without withLegalForm the field stays empty, though its key is still
// written to the JSON.
DocumentParty partyBlock(const ubl::Party& p, bool withLegalForm) {
  DocumentParty out;
  out.Name = trimmed(p.LegalEntity.RegistrationName);
  // Both identifiers are passed in together, and the returned pair decides which becomes CIF and
  // which RegCom.
  auto [cif, regCom] = ublparty::Identifiers(p.TaxCompanyID(), trimmedOpt(p.LegalEntity.CompanyID));
  out.CIF = std::move(cif);
  out.RegCom = std::move(regCom);
  if (withLegalForm) out.LegalForm = trimmed(p.LegalEntity.CompanyLegalForm);
  if (const std::string* id = p.FirstPartyIdentification()) out.PartyID = trimmed(*id);

  const ubl::Address& a = p.PostalAddress;
  std::vector<std::string> parts{a.StreetName, a.AdditionalStreetName};
  parts.insert(parts.end(), a.AddressLines.begin(), a.AddressLines.end());
  // County and country before the postal code, as Romanian addresses read.
  parts.insert(parts.end(), {a.CityName, a.CountrySubentity, a.CountryCode, a.PostalZone});
  // Blank parts vanish with their separator: street "Str. Lunga 5", city "Brasov" and country "RO"
  // with nothing else give "Str. Lunga 5, Brasov, RO".
  out.Address = joinNonEmpty(", ", parts);

  if (p.Contact) {
    out.Email = trimmed(p.Contact->ElectronicMail);
    out.Phone = trimmed(p.Contact->Telephone);
  }
  return out;
}

DocumentLine lineBlock(const ubl::InvoiceLine& l) {
  DocumentLine out;
  out.Nr = trimmed(l.ID);
  out.Name = trimmed(l.Item.Name);
  // A description that only repeats the name says nothing; the seller's item
  // code is more useful in its place.
  std::string desc = trimmed(l.Item.Description);
  // The comparison ignores case, so "PAPER" under the name "Paper" is dropped as well.
  if (desc.empty() || ubl::equalFold(desc, out.Name)) desc.clear();
  if (desc.empty() && l.Item.SellersItemID) desc = trimmed(*l.Item.SellersItemID);
  out.Desc = std::move(desc);
  out.Qty = quantity(l.InvoicedQuantity.Value);
  out.Unit = displayUnit(l.InvoicedQuantity.UnitCode);
  if (l.InvoicePeriod) {
    std::string start = dateStr(l.InvoicePeriod->StartDate);
    std::string end = dateStr(l.InvoicePeriod->EndDate);
    // One date is enough: with only a start of 1 March 2024 the text is "01.03.2024 – " with
    // nothing after the dash. Without either date the period stays empty.
    if (!start.empty() || !end.empty()) out.Period = start + " \u2013 " + end;
  }
  const ubl::TaxCategory& cat = l.Item.ClassifiedTaxCategory;
  out.VAT = percent(cat.Percent);
  std::string catID = trimmed(cat.ID);
  // A rate text of "19%" with category S reads "19% (S)"; without a category the rate stands
  // alone.
  if (!catID.empty()) out.VAT = fmt::format("{} ({})", out.VAT, catID);
  // Unit prices show four decimals and line amounts two, so a price below a hundredth stays
  // visible.
  out.Price = fixed(l.Price.PriceAmount.Value, 4);
  out.Amount = fixed(l.LineExtensionAmount.Value, 2);
  return out;
}

}  // namespace

std::string fixed(const ubl::Decimal& d, int places) {
  return d.toFixed(places);
}

// Absent and zero amounts both give an empty string, so prepaid, allowance and charge carry text
// only when they matter. The main totals use fixed instead and do show a zero.
std::string amountOrEmpty(const std::optional<ubl::Amount>& a) {
  if (!a || a->Value.isZero()) return {};
  return fixed(a->Value, 2);
}

std::string percent(const ubl::Decimal& d) {
  return d.toShort(2) + "%";
}

// An absent rate is formatted like a default Decimal, so the result always has a percent sign and
// is never empty.
std::string percent(const std::optional<ubl::Decimal>& d) {
  return percent(d.value_or(ubl::Decimal()));
}

std::string quantity(const ubl::Decimal& d) {
  return d.toShort(3);
}

// Day first, padded with zeros: day 5, month 3 of 2024 gives "05.03.2024". An unset date gives an
// empty string.
std::string dateStr(const ubl::Date& d) {
  if (!d.isSet()) return {};
  return fmt::format("{:02}.{:02}.{:04}", d.Day, d.Month, d.Year);
}

std::string dateStr(const std::optional<ubl::Date>& d) {
  return d ? dateStr(*d) : std::string();
}

std::string joinNonEmpty(std::string_view sep, const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    std::string_view t = ubl::trim(p);
    if (t.empty()) continue;
    // The separator depends on what was already written, not on the position, so skipped parts
    // leave none behind: " a ", "" and "b" joined by ", " give "a, b".
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

DocumentParty supplierParty(const ubl::Party& p) {
  return partyBlock(p, true);
}

DocumentParty customerParty(const ubl::Party& p) {
  return partyBlock(p, false);
}

// Fills the whole record from the invoice; spvIndex, creditNote and renderTime supply what is not
// read from it. Parts missing from the invoice leave their fields as they were, without an error.
Document buildDocument(const ubl::Invoice& inv, std::string_view spvIndex, bool creditNote, core::SysTime renderTime) {
  Document d;
  d.Mode = "efactura";
  d.Accent = "#334155";
  d.Font = "IBM Plex Sans";
  d.HasWatermark = false;
  d.Cancelled = false;
  // The printed date is the local one, which near midnight can differ from the UTC date.
  core::LocalTime lt = core::toLocal(renderTime);
  d.Generated = "Generat la " + dateStr(ubl::Date{lt.year, lt.month, lt.day});
  d.Title = creditNote ? "Notă de credit — e-Factura" : "Factură electronică — e-Factura";
  // This is the customer's name, not the supplier's: the record is headed by the company that
  // received the invoice.
  d.CompanyName = trimmed(inv.AccountingCustomerParty.LegalEntity.RegistrationName);
  // The outer trim matters when the invoice has no number: it removes the space left after
  // "e-Factura".
  d.DocLabel = trimmed("e-Factura " + trimmed(inv.ID));
  d.Number = trimmed(inv.ID);
  d.IssueDate = dateStr(inv.IssueDate);
  d.DueDate = dateStr(inv.DueDate);
  d.TypeCode = inv.InvoiceTypeCode;
  d.Customization = inv.CustomizationID;
  // The trim only decides whether the code is blank. A code that is present is copied as written,
  // with any surrounding spaces.
  d.Currency = ubl::trim(inv.DocumentCurrencyCode).empty() ? "RON" : inv.DocumentCurrencyCode;
  d.AnafRef = std::string(spvIndex);
  d.Supplier = supplierParty(inv.AccountingSupplierParty);
  d.Customer = customerParty(inv.AccountingCustomerParty);

  for (const auto& n : inv.Notes) {
    std::string t = trimmed(n);
    // Notes holding only white space are left out, so each entry in the list has text to print.
    if (!t.empty()) d.Notes.push_back(std::move(t));
  }
  d.Lines.reserve(inv.InvoiceLines.size());
  for (const auto& l : inv.InvoiceLines) d.Lines.push_back(lineBlock(l));
  for (const auto& total : inv.TaxTotals) {
    for (const auto& sub : total.TaxSubtotals) {
      // Rows are gathered from each tax total, unlike the single figure in Totals.TotalTax below,
      // which comes from the first one.
      d.TaxBreakdown.push_back(TaxRow{sub.TaxCategory.ID, percent(sub.TaxCategory.Percent),
                                      fixed(sub.TaxableAmount.Value, 2), fixed(sub.TaxAmount.Value, 2),
                                      trimmed(sub.TaxCategory.TaxExemptionReason)});
    }
  }

  const ubl::MonetaryTotal& m = inv.LegalMonetaryTotal;
  d.Totals.LineExtension = fixed(m.LineExtensionAmount.Value, 2);
  d.Totals.TaxExclusive = fixed(m.TaxExclusiveAmount.Value, 2);
  // Only the first tax total: a second one states the VAT in the accounting
  // currency and is not what the document's amounts add up to.
  if (!inv.TaxTotals.empty() && inv.TaxTotals.front().TaxAmount) {
    d.Totals.TotalTax = fixed(inv.TaxTotals.front().TaxAmount->Value, 2);
  }
  d.Totals.TaxInclusive = fixed(m.TaxInclusiveAmount.Value, 2);
  d.Totals.Payable = fixed(m.PayableAmount.Value, 2);
  d.Totals.Prepaid = amountOrEmpty(m.PrepaidAmount);
  d.Totals.Allowance = amountOrEmpty(m.AllowanceTotalAmount);
  d.Totals.Charge = amountOrEmpty(m.ChargeTotalAmount);

  if (inv.PaymentMeans) {
    for (const auto& acc : inv.PaymentMeans->PayeeFinancialAccounts) {
      std::string iban = trimmed(acc.ID);
      // The account identifier is only trimmed and checked for being blank; its format is not
      // validated.
      if (!iban.empty()) d.IBANs.push_back(std::move(iban));
    }
  }
  if (inv.PaymentTerms) d.PaymentTerms = trimmed(inv.PaymentTerms->Note);
  return d;
}

// nlohmann finds this overload by the argument's type when a party is assigned to a JSON value.
// Empty fields are written too, so readers can count on each key. ordered_json keeps insertion
// order, so moving a line changes the output.
void to_json(nlohmann::ordered_json& j, const DocumentParty& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.Name;
  j["cif"] = p.CIF;
  j["reg_com"] = p.RegCom;
  j["legal_form"] = p.LegalForm;
  j["party_id"] = p.PartyID;
  j["address"] = p.Address;
  j["email"] = p.Email;
  j["phone"] = p.Phone;
}

// Values are already formatted strings, quantities and amounts included, so a reader prints them
// and does not calculate with them.
void to_json(nlohmann::ordered_json& j, const DocumentLine& l) {
  j = nlohmann::ordered_json::object();
  j["nr"] = l.Nr;
  j["name"] = l.Name;
  j["desc"] = l.Desc;
  j["qty"] = l.Qty;
  j["unit"] = l.Unit;
  j["period"] = l.Period;
  j["vat"] = l.VAT;
  j["price"] = l.Price;
  j["amount"] = l.Amount;
}

void to_json(nlohmann::ordered_json& j, const TaxRow& r) {
  j = nlohmann::ordered_json::object();
  j["category"] = r.Category;
  j["pct"] = r.Pct;
  j["taxable"] = r.Taxable;
  j["tax"] = r.Tax;
  j["reason"] = r.Reason;
}

// The last three are empty strings when zero or absent, so a reader can test them for emptiness to
// hide the row.
void to_json(nlohmann::ordered_json& j, const DocumentTotals& t) {
  j = nlohmann::ordered_json::object();
  j["line_extension"] = t.LineExtension;
  j["tax_exclusive"] = t.TaxExclusive;
  j["total_tax"] = t.TotalTax;
  j["tax_inclusive"] = t.TaxInclusive;
  j["payable"] = t.Payable;
  j["prepaid"] = t.Prepaid;
  j["allowance"] = t.Allowance;
  j["charge"] = t.Charge;
}

namespace {

// Starting from an explicit array makes an empty vector come out as [], never as null. Strings and
// record types both work, the latter through the to_json overloads above.
template <class T>
nlohmann::ordered_json array(const std::vector<T>& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& item : items) a.push_back(item);
  return a;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Document& d) {
  j = nlohmann::ordered_json::object();
  j["mode"] = d.Mode;
  j["accent"] = d.Accent;
  j["font"] = d.Font;
  j["has_watermark"] = d.HasWatermark;
  j["cancelled"] = d.Cancelled;
  j["generated"] = d.Generated;
  j["title"] = d.Title;
  j["company_name"] = d.CompanyName;
  j["doc_label"] = d.DocLabel;
  j["number"] = d.Number;
  j["issue_date"] = d.IssueDate;
  j["due_date"] = d.DueDate;
  j["type_code"] = d.TypeCode;
  j["customization"] = d.Customization;
  j["currency"] = d.Currency;
  j["anaf_ref"] = d.AnafRef;
  // Supplier, customer and totals are converted by their own overloads and become nested objects.
  j["supplier"] = d.Supplier;
  j["customer"] = d.Customer;
  j["notes"] = array(d.Notes);
  j["lines"] = array(d.Lines);
  j["tax_breakdown"] = array(d.TaxBreakdown);
  j["totals"] = d.Totals;
  j["ibans"] = array(d.IBANs);
  j["payment_terms"] = d.PaymentTerms;
}

// Writes one line without indentation and keeps letters such as "ă" as UTF-8 instead of escaping
// them.
std::string documentJSON(const Document& d) {
  nlohmann::ordered_json j = d;
  // Invalid UTF-8 from a broken document must not stop a render: replace it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Uses the buildDocument overload for this namespace's Invoice and returns the JSON object itself,
// so a caller can still work on it before it becomes text. Unlike documentJSON, nothing is
// replaced here: invalid UTF-8 stays in the strings until someone dumps them.
nlohmann::ordered_json documentRecord(const Invoice& in, core::SysTime renderTime) {
  nlohmann::ordered_json j;
  to_json(j, buildDocument(in, renderTime));
  return j;
}

}  // namespace norvane::pdfexport
