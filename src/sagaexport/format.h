#pragma once
// Number, date and party formats shared by the summaries, the SAGA file and
// the receipts.
#include <string>
#include <string_view>
#include <utility>

#include "ubl/invoice.h"

namespace norvane::sagaexport {

// A credit note's amounts are negated; an invoice's are used as they are.
ubl::Decimal signedAmount(const ubl::Decimal& v, bool creditNote);
// Rounded half away from zero to 2 places, trailing zeros dropped: 1190,
// 12.5, 0.01, -100.
std::string decimal2(const ubl::Decimal& v);
inline std::string amount2(const ubl::Decimal& v) {
  return decimal2(v);
}
// dd-mm-yyyy; empty for an unset date.
std::string romanianDate(const ubl::Date& d);

// The CIF and trade-register number of a party, as stated.
std::pair<std::string, std::string> partyIdentifiers(const ubl::Party& p);
// The trimmed registration name of a party.
std::string partyName(const ubl::Party& p);

}  // namespace norvane::sagaexport
