/*
 * Builds the SAGA invoice file from parsed invoices. BuildSagaFactura maps one invoice to plain
 * strings, the header through buildAntet and the lines through buildLinii, and the render
 * functions write those strings in a fixed element order. MarshalSaga does this invoice by
 * invoice, on up to four threads when there are at least 64, and joins the parts in their original
 * order; renderSaga writes a document already built. An invoice's head and tail are rendered apart
 * so that the download index can go between them, and the head must come first, as it leaves two
 * elements open.
 */
#include "sagaexport/saga_file.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "sagaexport/format.h"
#include "sagaexport/xml_writer.h"
#include "ubl/text.h"

namespace norvane::sagaexport {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(ubl::trim(s));
}

// The VAT of an amount at a rate: exact product, divided by 100 at 16
// places, then the short 2-place form.
std::string vatOf(const ubl::Decimal& amount, const ubl::Decimal& percent) {
  // An amount of 250 at 19 percent gives 4750, then 47.5. A negative amount keeps its sign, so a
  // credit note's VAT is negative too.
  auto v = (amount * percent).div(ubl::Decimal(100), 16);
  return decimal2(v ? *v : ubl::Decimal());
}

// One line in category AE is enough to mark the whole invoice as reverse charge, even when its
// other lines are in another category.
bool hasReverseCharge(const ubl::Invoice& inv) {
  for (const auto& l : inv.InvoiceLines)
    if (l.Item.HasClassifiedTaxCategory && l.Item.ClassifiedTaxCategory.ID == "AE") return true;
  return false;
}

std::string joinedNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    auto t = ubl::trim(n);
    // Blank notes are dropped before the separator is added, so it stands only between two kept
    // texts.
    if (t.empty()) continue;
    if (!out.empty()) out += " | ";
    out += t;
  }
  return out;
}

std::string addressOf(const ubl::Address& a) {
  std::vector<std::string> parts{a.StreetName, a.AdditionalStreetName};
  parts.insert(parts.end(), a.AddressLines.begin(), a.AddressLines.end());
  return joinAddress(parts);
}

}  // namespace

std::string stripCountyPrefix(std::string_view county) {
  auto t = ubl::trim(county);
  auto dash = t.find('-');
  // A dash within the first four bytes ends a country prefix: RO-CJ gives CJ. A later dash belongs
  // to the name, so Caraș-Severin is kept whole.
  if (dash != std::string_view::npos && dash < 4) return std::string(t.substr(dash + 1));
  return std::string(t);
}

std::string joinAddress(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    auto t = ubl::trim(p);
    if (t.empty()) continue;
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// Members not set here, such as FurnizorCapital and ClientBanca, stay empty and so are left out by
// renderFacturaHead. The two indexes come from the scan and not from the document, which is why
// they are passed in.
SagaAntet buildAntet(const ubl::Invoice& inv, const std::string& spvIndex, const std::string& downloadIndex) {
  SagaAntet a;
  const auto& sup = inv.AccountingSupplierParty;
  const auto& cus = inv.AccountingCustomerParty;
  a.FurnizorNume = partyName(sup);
  // The pair holds the CIF first and the trade-register number second; the members tied here must
  // keep that order.
  std::tie(a.FurnizorCIF, a.FurnizorNrRegCom) = partyIdentifiers(sup);
  a.FurnizorTara = sup.PostalAddress.CountryCode;
  a.FurnizorLocalitate = trimmed(sup.PostalAddress.CityName);
  a.FurnizorJudet = stripCountyPrefix(sup.PostalAddress.CountrySubentity);
  a.FurnizorAdresa = addressOf(sup.PostalAddress);
  if (sup.Contact) {
    a.FurnizorTelefon = trimmed(sup.Contact->Telephone);
    a.FurnizorMail = trimmed(sup.Contact->ElectronicMail);
  }
  if (inv.PaymentMeans && !inv.PaymentMeans->PayeeFinancialAccounts.empty()) {
    // Only the first payee account is used, since the header has room for one. Its branch
    // identifier serves as the bank's name, and the account's own name stands in when there is no
    // branch.
    const auto& acc = inv.PaymentMeans->PayeeFinancialAccounts.front();
    a.FurnizorIBAN = trimmed(acc.ID);
    std::string branch = trimmed(acc.FinancialInstitutionBranchID.value_or(""));
    a.FurnizorBanca = branch.empty() ? trimmed(acc.Name) : branch;
  }
  a.ClientNume = partyName(cus);
  std::tie(a.ClientCIF, a.ClientNrRegCom) = partyIdentifiers(cus);
  a.ClientJudet = stripCountyPrefix(cus.PostalAddress.CountrySubentity);
  a.ClientTara = cus.PostalAddress.CountryCode;
  a.ClientLocalitate = trimmed(cus.PostalAddress.CityName);
  a.ClientAdresa = addressOf(cus.PostalAddress);
  if (cus.Contact) {
    a.ClientTelefon = trimmed(cus.Contact->Telephone);
    a.ClientMail = trimmed(cus.Contact->ElectronicMail);
  }
  a.FacturaNumar = trimmed(inv.ID);
  a.FacturaData = romanianDate(inv.IssueDate);
  if (inv.DueDate) a.FacturaScadenta = romanianDate(*inv.DueDate);
  a.FacturaTaxareInversa = hasReverseCharge(inv) ? "Da" : "Nu";
  a.FacturaTVAIncasare = "Nu";
  a.FacturaInformatiiSuplimentare = joinedNotes(inv.Notes);
  a.FacturaMoneda = inv.DocumentCurrencyCode.empty() ? "RON" : inv.DocumentCurrencyCode;
  a.FacturaIndexSPV = spvIndex;
  a.FacturaIndexDescarcareSPV = downloadIndex;
  return a;
}

// Invoice lines come first, then the document's allowances and charges as lines of their own,
// numbered in one sequence: two lines and one discount give 1, 2 and 3.
std::vector<SagaLinie> buildLinii(const ubl::Invoice& inv, bool creditNote) {
  std::vector<SagaLinie> out;
  int nr = 0;
  for (const auto& l : inv.InvoiceLines) {
    SagaLinie s;
    s.LinieNrCrt = std::to_string(++nr);
    s.Descriere = trimmed(l.Item.Name);
    if (s.Descriere.empty()) s.Descriere = trimmed(l.Item.Description);
    s.UM = l.InvoicedQuantity.UnitCode;
    s.Cantitate = decimal2(l.InvoicedQuantity.Value);
    s.Pret = amount2(l.Price.PriceAmount.Value);
    // The sign is set before the VAT is worked out, so both carry it: a credit note line of 100 at
    // 19 percent gives -100 and -19.
    ubl::Decimal value = signedAmount(l.LineExtensionAmount.Value, creditNote);
    s.Valoare = decimal2(value);
    ubl::Decimal percent =
        l.Item.HasClassifiedTaxCategory ? l.Item.ClassifiedTaxCategory.Percent.value_or(0) : ubl::Decimal(0);
    s.ProcTVA = decimal2(percent);
    s.TVA = vatOf(value, percent);
    out.push_back(std::move(s));
  }
  for (const auto& ac : inv.AllowanceCharges) {
    ubl::Decimal amount = signedAmount(ac.Amount.Value, creditNote);
    // Amounts are stated without regard to their direction, so an allowance is negated here. On a
    // credit note the two signs cancel: an allowance of 10 becomes -10 above and 10 here.
    if (!ac.ChargeIndicator) amount = -amount;
    SagaLinie s;
    s.LinieNrCrt = std::to_string(++nr);
    s.Descriere = trimmed(ac.AllowanceChargeReason);
    if (s.Descriere.empty()) s.Descriere = ac.ChargeIndicator ? "Taxă suplimentară" : "Reducere";
    s.UM = "BUC";
    s.Cantitate = "1";
    s.Pret = decimal2(amount);
    s.Valoare = s.Pret;
    ubl::Decimal percent = ac.HasTaxCategory ? ac.TaxCategory.Percent.value_or(0) : ubl::Decimal(0);
    s.ProcTVA = decimal2(percent);
    s.TVA = vatOf(amount, percent);
    out.push_back(std::move(s));
  }
  return out;
}

SagaFactura BuildSagaFactura(const ParsedInvoice& p) {
  SagaFactura f;
  f.Antet = buildAntet(*p.Invoice, p.SPVIndex, p.DownloadIndex);
  f.Detalii.Continut.Linii = buildLinii(*p.Invoice, p.CreditNote);
  return f;
}

void renderFacturaHead(XmlWriter& w, const SagaAntet& a) {
  w.open("Factura");
  w.open("Antet");
  w.text("FurnizorNume", a.FurnizorNume);
  w.text("FurnizorCIF", a.FurnizorCIF);
  w.optional("FurnizorNrRegCom", a.FurnizorNrRegCom);
  w.optional("FurnizorCapital", a.FurnizorCapital);
  w.optional("FurnizorTara", a.FurnizorTara);
  w.optional("FurnizorLocalitate", a.FurnizorLocalitate);
  w.optional("FurnizorJudet", a.FurnizorJudet);
  w.optional("FurnizorAdresa", a.FurnizorAdresa);
  w.optional("FurnizorTelefon", a.FurnizorTelefon);
  w.optional("FurnizorMail", a.FurnizorMail);
  w.optional("FurnizorBanca", a.FurnizorBanca);
  w.optional("FurnizorIBAN", a.FurnizorIBAN);
  w.optional("FurnizorInformatiiSuplimentare", a.FurnizorInformatiiSuplimentare);
  w.text("ClientNume", a.ClientNume);
  w.optional("ClientInformatiiSuplimentare", a.ClientInformatiiSuplimentare);
  w.text("ClientCIF", a.ClientCIF);
  w.optional("ClientNrRegCom", a.ClientNrRegCom);
  w.optional("ClientJudet", a.ClientJudet);
  w.optional("ClientTara", a.ClientTara);
  w.optional("ClientLocalitate", a.ClientLocalitate);
  w.optional("ClientAdresa", a.ClientAdresa);
  w.optional("ClientBanca", a.ClientBanca);
  w.optional("ClientIBAN", a.ClientIBAN);
  w.optional("ClientTelefon", a.ClientTelefon);
  w.optional("ClientMail", a.ClientMail);
  w.text("FacturaNumar", a.FacturaNumar);
  w.text("FacturaData", a.FacturaData);
  w.optional("FacturaScadenta", a.FacturaScadenta);
  w.text("FacturaTaxareInversa", a.FacturaTaxareInversa);
  w.text("FacturaTVAIncasare", a.FacturaTVAIncasare);
  w.optional("FacturaInformatiiSuplimentare", a.FacturaInformatiiSuplimentare);
  w.text("FacturaMoneda", a.FacturaMoneda);
  w.optional("FacturaIndexSPV", a.FacturaIndexSPV);
}

// Expects Factura and Antet to be open. A writer of its own must therefore start at the depth of
// the header's fields, as RenderForSaga's does.
void renderFacturaTail(XmlWriter& w, const SagaFactura& f) {
  w.close("Antet");
  w.open("Detalii");
  w.open("Continut");
  for (const auto& l : f.Detalii.Continut.Linii) {
    w.open("Linie");
    w.text("LinieNrCrt", l.LinieNrCrt);
    w.text("Descriere", l.Descriere);
    w.text("UM", l.UM);
    w.text("Cantitate", l.Cantitate);
    w.text("Pret", l.Pret);
    w.text("Valoare", l.Valoare);
    w.text("ProcTVA", l.ProcTVA);
    w.text("TVA", l.TVA);
    w.close("Linie");
  }
  w.close("Continut");
  w.close("Detalii");
  w.close("Factura");
}

namespace {

void renderFactura(XmlWriter& w, const SagaFactura& f) {
  renderFacturaHead(w, f.Antet);
  w.optional("FacturaIndexDescarcareSPV", f.Antet.FacturaIndexDescarcareSPV);
  renderFacturaTail(w, f);
}

// Room for one invoice's text, so that the output is not copied as it grows.
size_t sizeHint(const ParsedInvoice& p) {
  // Three lines and one charge give 2048 + 512 * 4 = 4096 bytes. This is only an estimate; longer
  // texts still fit, at the price of a copy.
  return 2048 + 512 * (p.Invoice->InvoiceLines.size() + p.Invoice->AllowanceCharges.size());
}

}  // namespace

std::string renderSaga(const SagaFacturi& doc) {
  XmlWriter w;
  w.open("Facturi");
  for (const auto& f : doc.Facturi) renderFactura(w, f);
  w.close("Facturi");
  return w.finish();
}

core::Result<std::string> MarshalSaga(const Selection& invoices) {
  // Invoices are built and written one at a time, in contiguous parts on
  // every core. The first part goes straight into the file's text, which has
  // room for all of them; the others are joined to it in order.
  size_t parts = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (invoices.size() < 64) parts = 1;
  // Part k runs from bound(k) up to but not including bound(k + 1), so the parts meet without gap
  // or overlap. 70 invoices in 4 parts give the bounds 0, 17, 35, 52 and 70.
  auto bound = [&](size_t k) { return invoices.size() * k / parts; };
  auto renderPart = [&](XmlWriter& w, size_t k) {
    for (size_t i = bound(k); i < bound(k + 1); ++i) renderFactura(w, BuildSagaFactura(*invoices[i]));
  };
  size_t hint = 64;
  for (const ParsedInvoice* p : invoices) hint += sizeHint(*p);

  XmlWriter w;
  w.reserve(hint);
  w.open("Facturi");
  std::vector<std::string> pieces(parts);
  std::vector<std::exception_ptr> failures(parts);
  auto renderPiece = [&](size_t k) {
    try {
      // Starts at depth 1, inside the Facturi element that w has open, so the joined text is
      // indented as if one writer had made it.
      XmlWriter piece(1);
      size_t room = 0;
      for (size_t i = bound(k); i < bound(k + 1); ++i) room += sizeHint(*invoices[i]);
      piece.reserve(room);
      renderPart(piece, k);
      pieces[k] = piece.finish();
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  {
    std::vector<size_t> here;  // parts no thread could be started for
    // These join when the block ends, so pieces and failures are read only after the threads have
    // finished. Each thread writes only its own index, which is why no lock is needed.
    std::vector<std::jthread> threads;
    for (size_t k = 1; k < parts; ++k) {
      try {
        threads.emplace_back(renderPiece, k);
      } catch (const std::system_error&) {
        here.push_back(k);
      }
    }
    // An exception here is kept like a thread's, so the parts left in here still run and the
    // rethrow below picks the failure of the lowest part.
    try {
      renderPart(w, 0);
    } catch (...) {
      failures[0] = std::current_exception();
    }
    for (size_t k : here) renderPiece(k);
  }
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  for (size_t k = 1; k < parts; ++k) {
    w.append(pieces[k]);
    // Frees the piece's memory at once, which clear would not do, so the parts are not all held
    // beside the joined text.
    std::string().swap(pieces[k]);
  }
  w.close("Facturi");
  return w.finish();
}

}  // namespace norvane::sagaexport
