#pragma once
// Text helpers for values read from invoices.
#include <string>
#include <string_view>

#include "core/unicode_case.h"

namespace norvane::ubl {

// Leading and trailing white space removed: ASCII white space and the Unicode
// spaces (no-break space, line and paragraph separators, ...), as invoice
// texts often carry them.
std::string_view trim(std::string_view s);

// Equal under Unicode simple case folding ("Ärger" and "äRGER", "Ș" and "ș").
// Invalid UTF-8 bytes compare as themselves.
using core::equalFold;

}  // namespace norvane::ubl
