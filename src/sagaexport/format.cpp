/*
 * Turns UBL amounts, dates and parties into the plain strings that the exported files carry.
 */
#include "sagaexport/format.h"

#include <fmt/format.h>

#include "ubl/text.h"
#include "ublparty/ublparty.h"

namespace norvane::sagaexport {

ubl::Decimal signedAmount(const ubl::Decimal& v, bool creditNote) {
  // A credit note of 100 becomes -100, and one that already states -100 becomes 100.
  return creditNote ? -v : v;
}

std::string decimal2(const ubl::Decimal& v) {
  return v.toShort(2);
}

std::string romanianDate(const ubl::Date& d) {
  if (!d.isSet()) return {};
  // 5 March 2024 gives 05-03-2024.
  return fmt::format("{:02}-{:02}-{:04}", d.Day, d.Month, d.Year);
}

std::pair<std::string, std::string> partyIdentifiers(const ubl::Party& p) {
  std::string legal(ubl::trim(p.LegalEntity.CompanyID.value_or("")));
  return ublparty::Identifiers(p.TaxCompanyID(), legal);
}

std::string partyName(const ubl::Party& p) {
  return std::string(ubl::trim(p.LegalEntity.RegistrationName));
}

}  // namespace norvane::sagaexport
