#pragma once
// The SAGA invoice import file.
#include <string>
#include <vector>

#include "core/error.h"
#include "sagaexport/scanner.h"

namespace norvane::sagaexport {

// The header; empty members marked optional are left out of the file.
struct SagaAntet {
  std::string FurnizorNume, FurnizorCIF, FurnizorNrRegCom, FurnizorCapital, FurnizorTara, FurnizorLocalitate,
      FurnizorJudet, FurnizorAdresa, FurnizorTelefon, FurnizorMail, FurnizorBanca, FurnizorIBAN,
      FurnizorInformatiiSuplimentare;
  std::string ClientNume, ClientInformatiiSuplimentare, ClientCIF, ClientNrRegCom, ClientJudet, ClientTara,
      ClientLocalitate, ClientAdresa, ClientBanca, ClientIBAN, ClientTelefon, ClientMail;
  std::string FacturaNumar, FacturaData, FacturaScadenta, FacturaTaxareInversa, FacturaTVAIncasare,
      FacturaInformatiiSuplimentare, FacturaMoneda, FacturaIndexSPV, FacturaIndexDescarcareSPV;
};

struct SagaLinie {
  std::string LinieNrCrt, Descriere, UM, Cantitate, Pret, Valoare, ProcTVA, TVA;
};

struct SagaContinut {
  std::vector<SagaLinie> Linii;
};
struct SagaDetalii {
  SagaContinut Continut;
};
struct SagaFactura {
  SagaAntet Antet;
  SagaDetalii Detalii;
};
struct SagaFacturi {
  std::vector<SagaFactura> Facturi;
};

core::Result<std::string> MarshalSaga(const Selection& invoices);
inline core::Result<std::string> MarshalSaga(const std::vector<ParsedInvoice>& invoices) {
  return MarshalSaga(selectAll(invoices));
}
SagaFactura BuildSagaFactura(const ParsedInvoice& p);
SagaAntet buildAntet(const ubl::Invoice& inv, const std::string& spvIndex, const std::string& downloadIndex);
std::vector<SagaLinie> buildLinii(const ubl::Invoice& inv, bool creditNote);

std::string stripCountyPrefix(std::string_view county);
std::string joinAddress(const std::vector<std::string>& parts);
class XmlWriter;
// An invoice's <Factura> element in two parts around its
// FacturaIndexDescarcareSPV: the head ends after FacturaIndexSPV, the tail
// starts by closing <Antet>.
void renderFacturaHead(XmlWriter& w, const SagaAntet& a);
void renderFacturaTail(XmlWriter& w, const SagaFactura& f);

// The text of the file for a built document.
std::string renderSaga(const SagaFacturi& doc);

}  // namespace norvane::sagaexport
