/*
 * Builds the display rows of scanned invoices and their JSON form. Summarize makes one row per
 * invoice, in the order given, and leaves amounts and dates as finished text. It asks achitata
 * whether the invoice is settled, and only then looks for a receipt account in the rules.
 */
#include "sagaexport/summary.h"

#include "sagaexport/format.h"
#include "sagaexport/incasari.h"
#include "ubl/text.h"

namespace norvane::sagaexport {

void to_json(nlohmann::json& j, const InvoiceSummary& s) {
  j = nlohmann::json{{"key", s.Key},
                     {"furnizor", s.Furnizor},
                     {"furnizorCif", s.FurnizorCIF},
                     {"client", s.Client},
                     {"clientCif", s.ClientCIF},
                     {"numar", s.Numar},
                     {"data", s.Data},
                     {"total", s.Total},
                     {"payable", s.Payable},
                     {"paid", s.Paid},
                     {"moneda", s.Moneda},
                     {"sourceFile", s.SourceFile},
                     {"duplicates", s.Duplicates},
                     {"storno", s.Storno},
                     {"contIncasare", s.ContIncasare}};
}

// The second test keeps an invoice with a zero total from counting as paid. Total 119.00 with
// payable 0.00 gives true; 0.00 with 0.00 gives false, and so does 119.00 with 50.00.
bool achitata(const ParsedInvoice& p) {
  const auto& t = p.Invoice->LegalMonetaryTotal;
  return signedAmount(t.PayableAmount.Value, p.CreditNote).isZero() &&
         !signedAmount(t.TaxInclusiveAmount.Value, p.CreditNote).isZero();
}

std::vector<InvoiceSummary> Summarize(const std::vector<ParsedInvoice>& invoices, const IncasariConfig& rules) {
  std::vector<InvoiceSummary> rows;
  rows.reserve(invoices.size());
  for (const auto& p : invoices) {
    const auto& inv = *p.Invoice;
    InvoiceSummary s;
    s.Key = p.Key;
    s.Furnizor = partyName(inv.AccountingSupplierParty);
    s.FurnizorCIF = partyIdentifiers(inv.AccountingSupplierParty).first;
    s.Client = partyName(inv.AccountingCustomerParty);
    s.ClientCIF = partyIdentifiers(inv.AccountingCustomerParty).first;
    s.Numar = std::string(ubl::trim(inv.ID));
    s.Data = romanianDate(inv.IssueDate);
    s.Total = decimal2(signedAmount(inv.LegalMonetaryTotal.TaxInclusiveAmount.Value, p.CreditNote));
    s.Payable = decimal2(signedAmount(inv.LegalMonetaryTotal.PayableAmount.Value, p.CreditNote));
    s.Paid = achitata(p);
    // Only an empty code falls back to RON; a code of blanks would be kept.
    s.Moneda = inv.DocumentCurrencyCode.empty() ? "RON" : inv.DocumentCurrencyCode;
    s.SourceFile = p.SourceFile;
    s.Duplicates = p.Duplicates;
    s.Storno = p.CreditNote;
    // Needs s.Paid set above. ContIncasare stays empty for an unpaid invoice and for a paid one
    // that no rule matches.
    if (s.Paid)
      if (auto m = Potriveste(rules, p)) s.ContIncasare = m->Cont;
    rows.push_back(std::move(s));
  }
  return rows;
}

}  // namespace norvane::sagaexport
