/*
 * Picks which of a party's listed tax schemes and identifications stands for it; the returned
 * pointers reach into the Party's vectors and last no longer than they do.
 */
#include "ubl/invoice.h"

#include "core/strings.h"
#include "ubl/text.h"

namespace norvane::ubl {

const PartyTaxScheme* Party::TaxScheme() const {
  for (const auto& s : PartyTaxSchemes) {
    // The stored text is untrimmed, so " vat " has to match too.
    if (core::toUpperASCII(trim(s.TaxSchemeID)) == "VAT") return &s;
  }
  return PartyTaxSchemes.empty() ? nullptr : &PartyTaxSchemes.front();
}

std::string Party::TaxCompanyID() const {
  const PartyTaxScheme* s = TaxScheme();
  return s && s->CompanyID ? *s->CompanyID : std::string();
}

const std::string* Party::FirstPartyIdentification() const {
  return PartyIdentifications.empty() ? nullptr : &PartyIdentifications.front();
}

}  // namespace norvane::ubl
