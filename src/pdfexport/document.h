#pragma once
// The flat record the invoice template prints: every value already formatted
// as display text. Nothing is computed from the invoice's numbers here; the
// amounts shown are the ones the invoice states.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "ubl/decimal.h"
#include "ubl/invoice.h"

namespace norvane::pdfexport {

// The renderer's unit of work: one parsed invoice (credit notes already in
// invoice form), the SPV index of the message that carried it (or empty) and
// whether it was a credit note.
struct Invoice {
  ubl::Invoice UBL;
  std::string SPVIndex;
  bool CreditNote = false;
};

struct DocumentParty {
  std::string Name;
  std::string CIF;
  std::string RegCom;
  std::string LegalForm;
  std::string PartyID;
  std::string Address;
  std::string Email;
  std::string Phone;
  bool operator==(const DocumentParty&) const = default;
};

struct DocumentLine {
  std::string Nr;
  std::string Name;
  std::string Desc;
  std::string Qty;
  std::string Unit;
  std::string Period;
  std::string VAT;
  std::string Price;
  std::string Amount;
  bool operator==(const DocumentLine&) const = default;
};

struct TaxRow {
  std::string Category;
  std::string Pct;
  std::string Taxable;
  std::string Tax;
  std::string Reason;
  bool operator==(const TaxRow&) const = default;
};

struct DocumentTotals {
  std::string LineExtension;
  std::string TaxExclusive;
  std::string TotalTax;
  std::string TaxInclusive;
  std::string Payable;
  std::string Prepaid;
  std::string Allowance;
  std::string Charge;
  bool operator==(const DocumentTotals&) const = default;
};

struct Document {
  std::string Mode;
  std::string Accent;
  std::string Font;
  bool HasWatermark = false;
  bool Cancelled = false;
  std::string Generated;
  std::string Title;
  std::string CompanyName;
  std::string DocLabel;
  std::string Number;
  std::string IssueDate;
  std::string DueDate;
  std::string TypeCode;
  std::string Customization;
  std::string Currency;
  std::string AnafRef;
  DocumentParty Supplier;
  DocumentParty Customer;
  std::vector<std::string> Notes;
  std::vector<DocumentLine> Lines;
  std::vector<TaxRow> TaxBreakdown;
  DocumentTotals Totals;
  std::vector<std::string> IBANs;
  std::string PaymentTerms;
  bool operator==(const Document&) const = default;
};

// JSON with the template's keys, in the template's order; lists are always
// arrays (possibly empty), never null.
void to_json(nlohmann::ordered_json& j, const DocumentParty& p);
void to_json(nlohmann::ordered_json& j, const DocumentLine& l);
void to_json(nlohmann::ordered_json& j, const TaxRow& r);
void to_json(nlohmann::ordered_json& j, const DocumentTotals& t);
void to_json(nlohmann::ordered_json& j, const Document& d);
// The record as JSON text (compact).
std::string documentJSON(const Document& d);

// The record for one invoice. `renderTime` gives the "generated" date (in
// local time); one time is used for a whole batch. Never fails: missing
// elements give empty fields. Safe to call from several threads at once.
Document buildDocument(const ubl::Invoice& inv, std::string_view spvIndex, bool creditNote, core::SysTime renderTime);
inline Document buildDocument(const Invoice& in, core::SysTime renderTime) {
  return buildDocument(in.UBL, in.SPVIndex, in.CreditNote, renderTime);
}

// buildDocument's record as the JSON the template reads.
nlohmann::ordered_json documentRecord(const Invoice& in, core::SysTime renderTime);

DocumentParty supplierParty(const ubl::Party& p);
DocumentParty customerParty(const ubl::Party& p);

// Rounded half away from zero to `places`, printed with exactly that many
// decimals ("1234.50", "-5.01").
std::string fixed(const ubl::Decimal& d, int places);
// Empty for an absent or zero amount, otherwise fixed with 2 places.
std::string amountOrEmpty(const std::optional<ubl::Amount>& a);
// Rounded to 2 places, trailing zeros dropped, then "%": "19%", "9.5%", "0%".
std::string percent(const ubl::Decimal& d);
// An absent rate counts as zero.
std::string percent(const std::optional<ubl::Decimal>& d);
// Rounded to 3 places, trailing zeros dropped: "2", "1.25", "0.333".
std::string quantity(const ubl::Decimal& d);
// dd.mm.yyyy; empty for an unset date.
std::string dateStr(const ubl::Date& d);
std::string dateStr(const std::optional<ubl::Date>& d);
// The printed abbreviation of a unit code (trimmed, looked up in upper case);
// an unknown code is shown trimmed, in its own case.
std::string displayUnit(std::string_view code);
// Every part trimmed, empty ones dropped, the rest joined by `sep`.
std::string joinNonEmpty(std::string_view sep, const std::vector<std::string>& parts);

}  // namespace norvane::pdfexport
