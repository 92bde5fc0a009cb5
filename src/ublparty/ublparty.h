#pragma once
// Which of a party's identifiers is its fiscal code (CIF) and which its
// trade-register number, and the comparison form of a CIF.
#include <string>
#include <string_view>
#include <utility>

namespace norvane::ublparty {

// The comparison form of a CIF: trimmed, upper case, without spaces, "-" and
// ".", and without a leading "RO" ("ro 123.456-78" -> "12345678"). Only ever
// compared, never shown.
std::string NormalizeCIF(std::string_view cif);

// The CIF and the trade-register number of a party from its tax identifier
// (cac:PartyTaxScheme/cbc:CompanyID) and its legal identifier
// (cac:PartyLegalEntity/cbc:CompanyID). Both inputs are trimmed. The tax
// identifier always wins the CIF; the legal identifier becomes the CIF only
// when there is no tax identifier and it does not look like a trade-register
// number; it is the trade-register number when it looks like one.
std::pair<std::string, std::string> Identifiers(std::string_view taxID, std::string_view legalID);

// True for a text like "J40/1234/2020" or "f12/3/2019": non-empty after
// trimming, starting with J, F or C in either case, with a "/" somewhere.
bool LooksLikeRegCom(std::string_view s);

}  // namespace norvane::ublparty
