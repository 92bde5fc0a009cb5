#pragma once
// Small e-Factura documents for the export tests.
#include <string>
#include <vector>

namespace fixtures {

struct Line {
  std::string qty = "1";
  std::string unit = "H87";
  std::string price = "100";
  std::string amount = "100";
  std::string category = "S";
  std::string percent = "19";  // empty: no Percent element
  std::string name = "Servicii";
};

struct Doc {
  std::string id = "FCT-1";
  std::string issueDate = "2025-03-05";
  std::string dueDate;  // empty: none
  std::vector<std::string> notes;
  std::string currency = "RON";
  std::string supplierName = "Furnizor SRL";
  std::string supplierVAT = "RO123";
  std::string supplierLegal = "J40/1/2020";
  std::string supplierCounty = "RO-B";
  std::string customerName = "Client SA";
  std::string customerVAT = "RO456";
  std::string customerLegal;
  std::string customerCounty = "RO-CJ";
  std::string iban;  // empty: no payment means
  std::string branch;
  std::string accountName;
  std::vector<Line> lines{Line{}};
  // Document-level allowances/charges: {charge, amount, reason, percent}.
  struct AC {
    bool charge;
    std::string amount, reason, percent;
  };
  std::vector<AC> allowances;
  std::string total = "119";
  std::string payable = "119";
  bool creditNote = false;
  std::string prefix = "cbc";  // prefix used for basic components
};

std::string xml(const Doc& d);

}  // namespace fixtures
