/*
 * Normalises text by trimming it first and upper-casing only what remains.
 */
#include "sagaexport/text.h"

#include "core/unicode_case.h"
#include "ubl/text.h"

namespace norvane::sagaexport {

std::string trimUpper(std::string_view s) {
  return core::upperUTF8(ubl::trim(s));
}

}  // namespace norvane::sagaexport
