/*
 * Builds the text of a UBL invoice or credit note from a Doc by joining strings, so a test changes
 * just the fields it is about and keeps the defaults for the rest. xml() writes the document from
 * top to bottom and calls party() for the supplier and again for the customer. Values go in as
 * they are, without escaping, so a caller must pass text that is legal in XML and can put entities
 * in on purpose. No amount is computed or compared with another: totals that don't add up are
 * written as given.
 */
#include "fixtures.h"

#include <fmt/format.h>

namespace fixtures {

namespace {

// c is the prefix of the basic components. The tax number and the legal number both become a
// CompanyID, told apart by the element around them: PartyTaxScheme for vat, PartyLegalEntity for
// legal. Street, city and country are fixed.
std::string party(const std::string& c, const std::string& name, const std::string& vat, const std::string& legal,
                  const std::string& county) {
  std::string s = "<cac:Party><cac:PostalAddress><" + c + ":StreetName>Str. Lungă 1</" + c + ":StreetName><" + c +
                  ":CityName>Oraș</" + c + ":CityName><" + c + ":CountrySubentity>" + county + "</" + c +
                  ":CountrySubentity><cac:Country><" + c + ":IdentificationCode>RO</" + c +
                  ":IdentificationCode></cac:Country></cac:PostalAddress>";
  // An empty vat leaves out the whole PartyTaxScheme, while an empty legal leaves out just the
  // CompanyID, since the registration name around it is still written.
  if (!vat.empty())
    s += "<cac:PartyTaxScheme><" + c + ":CompanyID>" + vat + "</" + c + ":CompanyID><cac:TaxScheme><" + c +
         ":ID>VAT</" + c + ":ID></cac:TaxScheme></cac:PartyTaxScheme>";
  s += "<cac:PartyLegalEntity><" + c + ":RegistrationName>" + name + "</" + c + ":RegistrationName>";
  if (!legal.empty()) s += "<" + c + ":CompanyID>" + legal + "</" + c + ":CompanyID>";
  s += "</cac:PartyLegalEntity></cac:Party>";
  return s;
}

}  // namespace

std::string xml(const Doc& d) {
  const std::string& c = d.prefix;
  // This one name makes the root element, the default namespace and the type code element, so the
  // three agree: CreditNote gives CreditNoteTypeCode.
  const std::string root = d.creditNote ? "CreditNote" : "Invoice";
  const std::string lineEl = d.creditNote ? "CreditNoteLine" : "InvoiceLine";
  const std::string qtyEl = d.creditNote ? "CreditedQuantity" : "InvoicedQuantity";
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root +
                  " xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:" + root +
                  "-2\" xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "
                  "xmlns:" +
                  c + "=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">";
  s += "<" + c + ":ID>" + d.id + "</" + c + ":ID>";
  s += "<" + c + ":IssueDate>" + d.issueDate + "</" + c + ":IssueDate>";
  if (!d.dueDate.empty()) s += "<" + c + ":DueDate>" + d.dueDate + "</" + c + ":DueDate>";
  // The code is 380 under either root, so the root element, not the code, is what marks a credit
  // note.
  s += "<" + c + ":" + root + "TypeCode>380</" + c + ":" + root + "TypeCode>";
  // Unlike the optional fields, an empty note is still written, as an empty Note element.
  for (const auto& n : d.notes) s += "<" + c + ":Note>" + n + "</" + c + ":Note>";
  if (!d.currency.empty()) s += "<" + c + ":DocumentCurrencyCode>" + d.currency + "</" + c + ":DocumentCurrencyCode>";
  s += "<cac:AccountingSupplierParty>" + party(c, d.supplierName, d.supplierVAT, d.supplierLegal, d.supplierCounty) +
       "</cac:AccountingSupplierParty>";
  s += "<cac:AccountingCustomerParty>" + party(c, d.customerName, d.customerVAT, d.customerLegal, d.customerCounty) +
       "</cac:AccountingCustomerParty>";
  // The account name and the branch sit inside the payment means, so without an IBAN they are not
  // written even when set.
  if (!d.iban.empty()) {
    s += "<cac:PaymentMeans><" + c + ":PaymentMeansCode>30</" + c + ":PaymentMeansCode><cac:PayeeFinancialAccount><" +
         c + ":ID>" + d.iban + "</" + c + ":ID>";
    if (!d.accountName.empty()) s += "<" + c + ":Name>" + d.accountName + "</" + c + ":Name>";
    if (!d.branch.empty())
      s += "<cac:FinancialInstitutionBranch><" + c + ":ID>" + d.branch + "</" + c +
           ":ID></cac:FinancialInstitutionBranch>";
    s += "</cac:PayeeFinancialAccount></cac:PaymentMeans>";
  }
  // The category is S for each entry, whatever its percent. The sign is carried by
  // ChargeIndicator, with amounts normally given as positive.
  for (const auto& ac : d.allowances) {
    s += "<cac:AllowanceCharge><" + c + ":ChargeIndicator>" + (ac.charge ? "true" : "false") + "</" + c +
         ":ChargeIndicator>";
    if (!ac.reason.empty()) s += "<" + c + ":AllowanceChargeReason>" + ac.reason + "</" + c + ":AllowanceChargeReason>";
    s += "<" + c + ":Amount currencyID=\"RON\">" + ac.amount + "</" + c + ":Amount>";
    s += "<cac:TaxCategory><" + c + ":ID>S</" + c + ":ID><" + c + ":Percent>" + ac.percent + "</" + c +
         ":Percent><cac:TaxScheme><" + c + ":ID>VAT</" + c + ":ID></cac:TaxScheme></cac:TaxCategory>";
    s += "</cac:AllowanceCharge>";
  }
  // The first two sums stay at 100 whatever the lines hold; total and payable come from the Doc.
  // The currencyID attributes say RON even when the document currency is another.
  s += "<cac:LegalMonetaryTotal><" + c + ":LineExtensionAmount currencyID=\"RON\">100</" + c +
       ":LineExtensionAmount><" + c + ":TaxExclusiveAmount currencyID=\"RON\">100</" + c + ":TaxExclusiveAmount><" + c +
       ":TaxInclusiveAmount currencyID=\"RON\">" + d.total + "</" + c + ":TaxInclusiveAmount><" + c +
       ":PayableAmount currencyID=\"RON\">" + d.payable + "</" + c + ":PayableAmount></cac:LegalMonetaryTotal>";
  // Raised before use, so the lines are numbered from 1.
  int n = 0;
  for (const auto& l : d.lines) {
    // Ends with ClassifiedTaxCategory still open, so that the optional Percent can go inside it;
    // the format call after that closes it.
    s += fmt::format(
        "<cac:{0}><{1}:ID>{2}</{1}:ID><{1}:{3} unitCode=\"{4}\">{5}</{1}:{3}>"
        "<{1}:LineExtensionAmount currencyID=\"RON\">{6}</{1}:LineExtensionAmount>"
        "<cac:Item><{1}:Name>{7}</{1}:Name><cac:ClassifiedTaxCategory><{1}:ID>{8}</{1}:ID>",
        lineEl, c, ++n, qtyEl, l.unit, l.qty, l.amount, l.name, l.category);
    if (!l.percent.empty()) s += "<" + c + ":Percent>" + l.percent + "</" + c + ":Percent>";
    s += fmt::format(
        "<cac:TaxScheme><{0}:ID>VAT</{0}:ID></cac:TaxScheme></cac:ClassifiedTaxCategory></cac:Item>"
        "<cac:Price><{0}:PriceAmount currencyID=\"RON\">{1}</{0}:PriceAmount></cac:Price></cac:{2}>",
        c, l.price, lineEl);
  }
  s += "</" + root + ">\n";
  return s;
}

}  // namespace fixtures
