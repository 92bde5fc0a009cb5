#pragma once
// Converting everything under a path at once, as the command line does:
// every invoice is rendered by the thread that read it and its parsed
// document dropped, so that a scan of thousands of invoices never holds them
// all. The files written are those a scan, a selection of every invoice and
// a generation would write.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sagaexport/rules.h"
#include "sagaexport/scanner.h"

namespace norvane::sagaexport {

struct Rendered {
  // The invoice's <Factura> element around its FacturaIndexDescarcareSPV,
  // which a later copy of the same invoice may still supply.
  std::string sagaHead;
  std::string sagaTail;
  // Its <Linie> of the receipts file; empty when it has none.
  std::string receipt;
  // Paid, but no rule gives it an account.
  bool paidWithoutAccount = false;
};

// Renders `p` into `p.rendered`, receipts by `receipts` when given, and keeps
// of its document only what orders a scan. Runs as a scan's `Prepare` step.
void RenderForSaga(ParsedInvoice& p, const IncasariConfig* receipts);

// The SAGA file of invoices rendered by `RenderForSaga`, as the pieces to
// write one after another; they point into the invoices' texts and `owned`.
struct SagaPieces {
  std::vector<std::string_view> pieces;
  std::deque<std::string> owned;
};
SagaPieces JoinSaga(const std::vector<ParsedInvoice>& invoices);

struct JoinedReceipts {
  std::string text;  // empty when no invoice has a receipt
  int count = 0;
  int withoutAccount = 0;
};
JoinedReceipts JoinReceipts(const std::vector<ParsedInvoice>& invoices);

}  // namespace norvane::sagaexport
