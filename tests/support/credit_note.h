#pragma once
// A credit note in invoice form, as the export's scanner hands it to the
// UBL reader: root and line elements renamed, credited quantities invoiced.
#include <regex>
#include <string>

namespace norvane::testutil {

inline std::string creditNoteAsInvoice(std::string xml) {
  xml = std::regex_replace(xml, std::regex("xsd:CreditNote-2"), "xsd:Invoice-2");
  xml = std::regex_replace(xml, std::regex(R"((</?)((?:\w+:)?)CreditNote)"), "$1$2Invoice");
  return std::regex_replace(xml, std::regex("CreditedQuantity"), "InvoicedQuantity");
}

}  // namespace norvane::testutil
