#pragma once
// One row per scanned invoice for the export screen.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sagaexport/rules.h"
#include "sagaexport/scanner.h"

namespace norvane::sagaexport {

struct InvoiceSummary {
  std::string Key;
  std::string Furnizor;
  std::string FurnizorCIF;
  std::string Client;
  std::string ClientCIF;
  std::string Numar;
  std::string Data;
  std::string Total;
  std::string Payable;
  bool Paid = false;
  std::string Moneda;
  std::string SourceFile;
  int Duplicates = 0;
  bool Storno = false;
  std::string ContIncasare;
};
void to_json(nlohmann::json& j, const InvoiceSummary& s);

// The invoice counts as paid: nothing left to pay of a non-zero total.
bool achitata(const ParsedInvoice& p);
std::vector<InvoiceSummary> Summarize(const std::vector<ParsedInvoice>& invoices, const IncasariConfig& rules);

}  // namespace norvane::sagaexport
