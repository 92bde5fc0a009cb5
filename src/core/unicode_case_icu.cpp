/*
 * Passes each character to ICU's simple mappings, which return it unchanged when it has none.
 */
#include <unicode/uchar.h>

#include "core/unicode_case.h"
#include "core/unicode_case_rune.h"

namespace norvane::core {

char32_t upperRune(char32_t c) {
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

char32_t lowerRune(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Default folding leaves out the Turkic dotless i rules.
char32_t foldRune(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace norvane::core
