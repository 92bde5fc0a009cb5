/*
 * Picks the treasury account for each paid invoice and writes the receipts file. BuildIncasari
 * drops unpaid invoices, asks Potriveste for the rule that applies, and turns a match into a
 * receipt through buildIncasare; a paid invoice without a match is only counted in faraCont.
 * MarshalIncasari then writes the receipts in the order of the selection.
 */
#include "sagaexport/incasari.h"

#include "sagaexport/format.h"
#include "sagaexport/summary.h"
#include "sagaexport/text.h"
#include "sagaexport/xml_writer.h"
#include "ubl/text.h"
#include "ublparty/ublparty.h"

namespace norvane::sagaexport {

std::optional<Potrivire> Potriveste(const IncasariConfig& cfg, const ParsedInvoice& p) {
  const auto& inv = *p.Invoice;
  std::string supplier = ublparty::NormalizeCIF(partyIdentifiers(inv.AccountingSupplierParty).first);
  std::string customer = ublparty::NormalizeCIF(partyIdentifiers(inv.AccountingCustomerParty).first);
  std::string numar = trimUpper(inv.ID);

  std::optional<Potrivire> best;
  size_t bestLen = 0;
  for (const auto& firma : cfg.Firme) {
    std::string cif = ublparty::NormalizeCIF(firma.CIF);
    // A blank CIF would equal the equally blank one of an invoice whose party states none, and the
    // rule would match by accident.
    if (cif.empty()) continue;
    for (const auto& r : firma.Reguli) {
      std::string serie = trimUpper(r.Serie);
      std::string cont(ubl::trim(r.Cont));
      // find returns 0 for an empty series, so such a rule would match whatever the number is; a
      // rule without an account has nothing to give.
      if (serie.empty() || cont.empty()) continue;
      bool party = (r.Directie == "emise" && supplier == cif) || (r.Directie == "primite" && customer == cif);
      if (!party || numar.find(serie) == std::string::npos) continue;
      // Strictly longer, so the first of two equally long series stays. For the number ABC12, a
      // rule for ABC wins over an earlier one for AB.
      if (!best || serie.size() > bestLen) {
        best = Potrivire{cont, r.Directie};
        bestLen = serie.size();
      }
    }
  }
  return best;
}

std::string partenerCIF(const ParsedInvoice& p, const sagaexport::Directie& directie) {
  // The other side of the invoice: the supplier on a received one, otherwise the customer.
  const auto& party = directie == "primite" ? p.Invoice->AccountingSupplierParty : p.Invoice->AccountingCustomerParty;
  return partyIdentifiers(party).first;
}

SagaIncasare buildIncasare(const ParsedInvoice& p, const std::string& cont, const sagaexport::Directie& directie) {
  const auto& inv = *p.Invoice;
  std::string numar(ubl::trim(inv.ID));
  SagaIncasare r;
  r.Data = romanianDate(inv.IssueDate);
  r.Numar = numar;
  r.Suma = decimal2(signedAmount(inv.LegalMonetaryTotal.TaxInclusiveAmount.Value, p.CreditNote));
  r.Cont = cont;
  r.Explicatie = p.CreditNote ? "Storno încasare factură " + numar : "Încasare factură " + numar;
  r.FacturaNumar = numar;
  r.CodFiscal = partenerCIF(p, directie);
  // Moneda stays empty for RON and for a missing code.
  if (!inv.DocumentCurrencyCode.empty() && inv.DocumentCurrencyCode != "RON") r.Moneda = inv.DocumentCurrencyCode;
  return r;
}

IncasariBuild BuildIncasari(const Selection& invoices, const IncasariConfig& cfg) {
  IncasariBuild out;
  for (const ParsedInvoice* inv : invoices) {
    const ParsedInvoice& p = *inv;
    if (!achitata(p)) continue;
    auto m = Potriveste(cfg, p);
    if (!m) {
      ++out.faraCont;
      continue;
    }
    out.doc.Linii.push_back(buildIncasare(p, m->Cont, m->Directie));
  }
  return out;
}

void renderIncasare(XmlWriter& w, const SagaIncasare& l) {
  w.open("Linie");
  w.text("Data", l.Data);
  w.text("Numar", l.Numar);
  w.text("Suma", l.Suma);
  w.text("Cont", l.Cont);
  w.text("Explicatie", l.Explicatie);
  w.text("FacturaNumar", l.FacturaNumar);
  w.optional("CodFiscal", l.CodFiscal);
  w.optional("Moneda", l.Moneda);
  w.close("Linie");
}

core::Result<std::string> MarshalIncasari(const SagaIncasari& doc) {
  XmlWriter w;
  w.open("Incasari");
  for (const auto& l : doc.Linii) renderIncasare(w, l);
  w.close("Incasari");
  return w.finish();
}

}  // namespace norvane::sagaexport
