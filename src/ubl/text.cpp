/*
 * Forwards trimming to core; the result is a view, owning nothing.
 */
#include "ubl/text.h"

#include "core/strings.h"

namespace norvane::ubl {

std::string_view trim(std::string_view s) {
  return core::trimUnicodeSpace(s);
}

}  // namespace norvane::ubl
