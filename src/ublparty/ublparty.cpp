/*
 * Sorts a party's two identifiers into CIF and register number by the shape of the trimmed legal
 * one, and reduces a CIF to a form for comparison.
 */
#include "ublparty/ublparty.h"

#include "core/strings.h"
#include "ubl/text.h"

namespace norvane::ublparty {

std::string NormalizeCIF(std::string_view cif) {
  std::string up = core::toUpperASCII(ubl::trim(cif));
  std::string out;
  out.reserve(up.size());
  for (char c : up) {
    if (c != ' ' && c != '-' && c != '.') out.push_back(c);
  }
  // Runs after the separators are gone, so "R.O. 12" becomes "RO12" and then "12".
  if (out.starts_with("RO")) out.erase(0, 2);
  return out;
}

bool LooksLikeRegCom(std::string_view s) {
  std::string_view t = ubl::trim(s);
  if (t.empty()) return false;
  char c = t.front();
  bool lead = c == 'J' || c == 'j' || c == 'F' || c == 'f' || c == 'C' || c == 'c';
  return lead && t.find('/') != std::string_view::npos;
}

std::pair<std::string, std::string> Identifiers(std::string_view taxID, std::string_view legalID) {
  std::string_view tax = ubl::trim(taxID);
  std::string_view legal = ubl::trim(legalID);
  bool looks = LooksLikeRegCom(legal);
  // With no tax identifier and "J40/1/2020" as legal one, this picks the empty tax text, leaving
  // the CIF empty.
  std::string cif(!tax.empty() || looks ? tax : legal);
  std::string regCom(looks ? legal : std::string_view());
  return {cif, regCom};
}

}  // namespace norvane::ublparty
