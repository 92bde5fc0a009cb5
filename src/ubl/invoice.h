#pragma once
// One UBL 2.1 invoice as read from its XML (see reader.h). Fields carry the
// UBL element names. Texts are kept exactly as written (not trimmed); a
// std::optional marks an element that may be left out, so that an absent
// element can be told apart from an empty one. Elements that are required by
// UBL but missing from a document read as empty texts, zero amounts and unset
// dates.
#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "ubl/decimal.h"

namespace norvane::ubl {

// A calendar date (xs:date). All zero means unset.
struct Date {
  int Year = 0;
  int Month = 0;
  int Day = 0;

  bool isSet() const { return Year != 0 || Month != 0 || Day != 0; }
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// An amount with its currencyID attribute (empty when not given).
struct Amount {
  Decimal Value;
  std::string CurrencyID;
  friend bool operator==(const Amount&, const Amount&) = default;
};

// cbc:InvoicedQuantity with its unitCode attribute as written.
struct Quantity {
  Decimal Value;
  std::string UnitCode;
  friend bool operator==(const Quantity&, const Quantity&) = default;
};

// cac:PostalAddress.
struct Address {
  std::string StreetName;
  std::string AdditionalStreetName;
  // Every cac:AddressLine/cbc:Line, in document order.
  std::vector<std::string> AddressLines;
  std::string CityName;
  std::string PostalZone;
  std::string CountrySubentity;
  // cac:Country/cbc:IdentificationCode.
  std::string CountryCode;
  friend bool operator==(const Address&, const Address&) = default;
};

// cac:PartyTaxScheme.
struct PartyTaxScheme {
  std::optional<std::string> CompanyID;
  // cac:TaxScheme/cbc:ID ("VAT" for a VAT registration).
  std::string TaxSchemeID;
  friend bool operator==(const PartyTaxScheme&, const PartyTaxScheme&) = default;
};

// cac:PartyLegalEntity.
struct PartyLegalEntity {
  std::string RegistrationName;
  std::optional<std::string> CompanyID;
  std::string CompanyLegalForm;
  friend bool operator==(const PartyLegalEntity&, const PartyLegalEntity&) = default;
};

// cac:Contact.
struct Contact {
  std::string Name;
  std::string Telephone;
  std::string ElectronicMail;
  friend bool operator==(const Contact&, const Contact&) = default;
};

// The cac:Party of cac:AccountingSupplierParty or cac:AccountingCustomerParty.
struct Party {
  // cbc:ID of every cac:PartyIdentification, in document order.
  std::vector<std::string> PartyIdentifications;
  // cbc:Name of every cac:PartyName.
  std::vector<std::string> PartyNames;
  Address PostalAddress;
  // Every cac:PartyTaxScheme, in document order.
  std::vector<PartyTaxScheme> PartyTaxSchemes;
  // Read from the first cac:PartyLegalEntity; empty fields when there is none.
  PartyLegalEntity LegalEntity;
  bool HasLegalEntity = false;
  std::optional<ubl::Contact> Contact;

  // The tax scheme that carries the party's tax identifier: the first one
  // whose scheme is VAT, otherwise the first one; null when there is none.
  const PartyTaxScheme* TaxScheme() const;
  // cac:PartyTaxScheme/cbc:CompanyID of `TaxScheme()`, as written; empty when
  // the party has no tax scheme or the scheme has no company identifier.
  std::string TaxCompanyID() const;
  // The first cac:PartyIdentification/cbc:ID, or null.
  const std::string* FirstPartyIdentification() const;

  friend bool operator==(const Party&, const Party&) = default;
};

// cac:ClassifiedTaxCategory of an item, or cac:TaxCategory of a subtotal or
// of a document-level allowance or charge.
struct TaxCategory {
  std::string ID;  // as written, not trimmed
  std::optional<Decimal> Percent;
  std::string TaxExemptionReasonCode;
  std::string TaxExemptionReason;
  std::string TaxSchemeID;  // cac:TaxScheme/cbc:ID
  friend bool operator==(const TaxCategory&, const TaxCategory&) = default;
};

// cac:InvoicePeriod of a line.
struct Period {
  std::optional<Date> StartDate;
  std::optional<Date> EndDate;
  friend bool operator==(const Period&, const Period&) = default;
};

// cac:Item of a line.
struct Item {
  // The first cbc:Description.
  std::string Description;
  std::string Name;
  // cac:SellersItemIdentification/cbc:ID when the item has one.
  std::optional<std::string> SellersItemID;
  // The first cac:ClassifiedTaxCategory.
  TaxCategory ClassifiedTaxCategory;
  bool HasClassifiedTaxCategory = false;
  friend bool operator==(const Item&, const Item&) = default;
};

// cac:Price of a line.
struct Price {
  Amount PriceAmount;
  std::optional<Quantity> BaseQuantity;
  friend bool operator==(const Price&, const Price&) = default;
};

// cac:AllowanceCharge (document level, or inside a line).
struct AllowanceCharge {
  bool ChargeIndicator = false;  // true: a charge; false: an allowance
  std::string AllowanceChargeReasonCode;
  std::string AllowanceChargeReason;
  std::optional<Decimal> MultiplierFactorNumeric;
  ubl::Amount Amount;
  std::optional<ubl::Amount> BaseAmount;
  // The first cac:TaxCategory.
  ubl::TaxCategory TaxCategory;
  bool HasTaxCategory = false;
  friend bool operator==(const AllowanceCharge&, const AllowanceCharge&) = default;
};

// cac:InvoiceLine.
struct InvoiceLine {
  std::string ID;
  std::vector<std::string> Notes;
  Quantity InvoicedQuantity;
  Amount LineExtensionAmount;
  std::optional<Period> InvoicePeriod;
  std::vector<ubl::AllowanceCharge> AllowanceCharges;
  ubl::Item Item;
  ubl::Price Price;
  friend bool operator==(const InvoiceLine&, const InvoiceLine&) = default;
};

// cac:TaxSubtotal.
struct TaxSubtotal {
  Amount TaxableAmount;
  Amount TaxAmount;
  ubl::TaxCategory TaxCategory;
  friend bool operator==(const TaxSubtotal&, const TaxSubtotal&) = default;
};

// cac:TaxTotal.
struct TaxTotal {
  std::optional<Amount> TaxAmount;
  std::vector<TaxSubtotal> TaxSubtotals;
  friend bool operator==(const TaxTotal&, const TaxTotal&) = default;
};

// cac:LegalMonetaryTotal.
struct MonetaryTotal {
  Amount LineExtensionAmount;
  Amount TaxExclusiveAmount;
  Amount TaxInclusiveAmount;
  std::optional<Amount> AllowanceTotalAmount;
  std::optional<Amount> ChargeTotalAmount;
  std::optional<Amount> PrepaidAmount;
  std::optional<Amount> PayableRoundingAmount;
  Amount PayableAmount;
  friend bool operator==(const MonetaryTotal&, const MonetaryTotal&) = default;
};

// cac:PayeeFinancialAccount.
struct FinancialAccount {
  std::string ID;  // the IBAN
  std::string Name;
  // cac:FinancialInstitutionBranch/cbc:ID when the account has a branch with
  // an identifier.
  std::optional<std::string> FinancialInstitutionBranchID;
  friend bool operator==(const FinancialAccount&, const FinancialAccount&) = default;
};

// cac:PaymentMeans.
struct PaymentMeans {
  std::string PaymentMeansCode;
  std::string PaymentID;
  // Every cac:PayeeFinancialAccount, in document order.
  std::vector<FinancialAccount> PayeeFinancialAccounts;
  friend bool operator==(const PaymentMeans&, const PaymentMeans&) = default;
};

// cac:PaymentTerms.
struct PaymentTerms {
  // The first cbc:Note.
  std::string Note;
  friend bool operator==(const PaymentTerms&, const PaymentTerms&) = default;
};

struct Invoice {
  std::string CustomizationID;
  std::string ProfileID;
  std::string ID;
  Date IssueDate;
  std::optional<Date> DueDate;
  std::string InvoiceTypeCode;
  // Every cbc:Note of the document, in document order.
  std::vector<std::string> Notes;
  std::string DocumentCurrencyCode;
  std::string TaxCurrencyCode;
  std::string BuyerReference;

  Party AccountingSupplierParty;
  Party AccountingCustomerParty;

  // One payment means at most, present when the document has any
  // cac:PaymentMeans: code and payment identifier of the first one, and the
  // payee accounts of all of them in document order (an invoice may offer
  // several bank accounts, each in a payment means of its own).
  std::optional<ubl::PaymentMeans> PaymentMeans;
  std::optional<ubl::PaymentTerms> PaymentTerms;
  // Document-level cac:AllowanceCharge, in document order.
  std::vector<AllowanceCharge> AllowanceCharges;
  // Every cac:TaxTotal, in document order.
  std::vector<TaxTotal> TaxTotals;
  MonetaryTotal LegalMonetaryTotal;
  std::vector<InvoiceLine> InvoiceLines;

  friend bool operator==(const Invoice&, const Invoice&) = default;
};

}  // namespace norvane::ubl
