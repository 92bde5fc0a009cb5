/*
 * Renders each invoice to text as soon as it is read, then joins those texts into the invoice file
 * and the receipts file. RenderForSaga must have run on an invoice before JoinSaga or JoinReceipts
 * sees it, since both read p.rendered without a test. After it, p.Invoice holds only the date and
 * the supplier's name, so functions that need the full document must not be given it.
 */
#include "sagaexport/convert_all.h"

#include <utility>

#include "sagaexport/incasari.h"
#include "sagaexport/saga_file.h"
#include "sagaexport/summary.h"
#include "sagaexport/xml_writer.h"

namespace norvane::sagaexport {

namespace {

// The depths of the file's invoices and of their header's fields.
constexpr int kFacturaDepth = 1;
// Facturi is at depth 0, Factura at 1 and Antet at 2, so the header's fields are at 3.
constexpr int kAntetFieldDepth = 3;

}  // namespace

void RenderForSaga(ParsedInvoice& p, const IncasariConfig* receipts) {
  auto out = std::make_shared<Rendered>();
  SagaFactura f = BuildSagaFactura(p);
  XmlWriter head(kFacturaDepth);
  renderFacturaHead(head, f.Antet);
  out->sagaHead = head.finish();
  XmlWriter tail(kAntetFieldDepth);
  renderFacturaTail(tail, f);
  out->sagaTail = tail.finish();
  if (receipts && achitata(p)) {
    if (auto m = Potriveste(*receipts, p)) {
      XmlWriter line(kFacturaDepth);
      renderIncasare(line, buildIncasare(p, m->Cont, m->Directie));
      out->receipt = line.finish();
    } else {
      out->paidWithoutAccount = true;
    }
  }
  // What the scan sorts by.
  auto kept = std::make_shared<ubl::Invoice>();
  kept->IssueDate = p.Invoice->IssueDate;
  kept->AccountingSupplierParty.LegalEntity.RegistrationName =
      p.Invoice->AccountingSupplierParty.LegalEntity.RegistrationName;
  p.Invoice = std::move(kept);
  p.rendered = std::move(out);
}

SagaPieces JoinSaga(const std::vector<ParsedInvoice>& invoices) {
  SagaPieces out;
  out.pieces.reserve(invoices.size() * 3 + 2);
  XmlWriter open;
  open.open("Facturi");
  // A deque does not move its strings when it grows, so the views taken from it stay valid; a
  // vector's reallocation would break those of short strings.
  out.pieces.push_back(out.owned.emplace_back(open.finish()));
  for (const auto& p : invoices) {
    out.pieces.push_back(p.rendered->sagaHead);
    if (!p.DownloadIndex.empty()) {
      XmlWriter index(kAntetFieldDepth);
      index.text("FacturaIndexDescarcareSPV", p.DownloadIndex);
      out.pieces.push_back(out.owned.emplace_back(index.finish()));
    }
    out.pieces.push_back(p.rendered->sagaTail);
  }
  XmlWriter close(1);
  close.close("Facturi");
  out.pieces.push_back(out.owned.emplace_back(close.finish()));
  return out;
}

JoinedReceipts JoinReceipts(const std::vector<ParsedInvoice>& invoices) {
  JoinedReceipts out;
  size_t size = 32;
  for (const auto& p : invoices) {
    out.withoutAccount += p.rendered->paidWithoutAccount ? 1 : 0;
    if (p.rendered->receipt.empty()) continue;
    ++out.count;
    size += p.rendered->receipt.size();
  }
  // withoutAccount is complete by now, so paid invoices without a rule are reported even when
  // there is no text.
  if (out.count == 0) return out;
  XmlWriter w;
  w.reserve(size);
  w.open("Incasari");
  for (const auto& p : invoices) w.append(p.rendered->receipt);
  w.close("Incasari");
  out.text = w.finish();
  return out;
}

}  // namespace norvane::sagaexport
