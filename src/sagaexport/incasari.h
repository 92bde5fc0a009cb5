#pragma once
// Payment receipts: which treasury account pays an invoice, by the user's
// rules, and the SAGA receipts file.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "sagaexport/rules.h"
#include "sagaexport/scanner.h"

namespace norvane::sagaexport {

struct Potrivire {
  std::string Cont;
  sagaexport::Directie Directie;
};

// The rule with the longest series that occurs in the invoice number (the
// first of equal length), among rules whose firm is the invoice's supplier
// ("emise") or customer ("primite").
std::optional<Potrivire> Potriveste(const IncasariConfig& cfg, const ParsedInvoice& p);

struct SagaIncasare {
  std::string Data;
  std::string Numar;
  std::string Suma;
  std::string Cont;
  std::string Explicatie;
  std::string FacturaNumar;
  std::string CodFiscal;  // left out when empty
  std::string Moneda;     // left out when empty
};

struct SagaIncasari {
  std::vector<SagaIncasare> Linii;
};

struct IncasariBuild {
  SagaIncasari doc;
  int faraCont = 0;  // paid invoices no rule gave an account
};

IncasariBuild BuildIncasari(const Selection& invoices, const IncasariConfig& cfg);
inline IncasariBuild BuildIncasari(const std::vector<ParsedInvoice>& invoices, const IncasariConfig& cfg) {
  return BuildIncasari(selectAll(invoices), cfg);
}
SagaIncasare buildIncasare(const ParsedInvoice& p, const std::string& cont, const sagaexport::Directie& directie);
std::string partenerCIF(const ParsedInvoice& p, const sagaexport::Directie& directie);
core::Result<std::string> MarshalIncasari(const SagaIncasari& doc);
class XmlWriter;
// One <Linie> of the receipts file.
void renderIncasare(XmlWriter& w, const SagaIncasare& l);

}  // namespace norvane::sagaexport
