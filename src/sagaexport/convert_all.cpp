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

std::string JoinSaga(const std::vector<ParsedInvoice>& invoices) {
  size_t size = 32;
  for (const auto& p : invoices) size += p.rendered->sagaHead.size() + p.rendered->sagaTail.size() + 128;
  XmlWriter w;
  w.reserve(size);
  w.open("Facturi");
  for (const auto& p : invoices) {
    w.append(p.rendered->sagaHead);
    if (!p.DownloadIndex.empty()) {
      XmlWriter index(kAntetFieldDepth);
      index.text("FacturaIndexDescarcareSPV", p.DownloadIndex);
      w.append(index.finish());
    }
    w.append(p.rendered->sagaTail);
  }
  w.close("Facturi");
  return w.finish();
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
