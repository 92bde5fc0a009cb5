/*
 * Turns an invoice's unit code into the label printed for it, through a fixed table built on first
 * use.
 */
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/strings.h"
#include "pdfexport/document.h"
#include "ubl/text.h"

namespace norvane::pdfexport {

namespace {

// Unit codes of the invoices (UN/ECE recommendation 20 and 21) and the
// abbreviation a Romanian reader expects on the page.
const std::unordered_map<std::string, std::string>& unitTable() {
  // Keys must be upper case, since displayUnit upper-cases the code before the lookup. The table
  // is const after its thread-safe initialisation, so concurrent callers can read it without a
  // lock.
  static const std::unordered_map<std::string, std::string> table = {
      {"H87", "buc"},   {"C62", "buc"},      {"PCE", "buc"},     {"NAR", "buc"}, {"KGM", "kg"},     {"GRM", "g"},
      {"TNE", "t"},     {"MTR", "m"},        {"CMT", "cm"},      {"MMT", "mm"},  {"KMT", "km"},     {"MTK", "mp"},
      {"MTQ", "mc"},    {"LTR", "l"},        {"MLT", "ml"},      {"HUR", "h"},   {"DAY", "zi"},     {"MON", "luna"},
      {"ANN", "an"},    {"E48", "serviciu"}, {"ZZ", "serviciu"}, {"SET", "set"}, {"PR", "pereche"}, {"BX", "cutie"},
      {"PK", "pachet"}, {"RO", "rola"},      {"KWH", "kWh"},     {"MWH", "MWh"}, {"GLL", "gal"},
  };
  return table;
}

}  // namespace

std::string displayUnit(std::string_view code) {
  std::string_view trimmed = ubl::trim(code);
  const auto& table = unitTable();
  auto it = table.find(core::toUpperASCII(trimmed));
  // An unknown code comes back trimmed but in its own case: "kgm" gives "kg", while "Palet" stays
  // "Palet".
  return it != table.end() ? it->second : std::string(trimmed);
}

}  // namespace norvane::pdfexport
