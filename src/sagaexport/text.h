#pragma once
// Small text helpers of the export: trimming and upper case as invoice
// numbers and CIFs need them.
#include <string>
#include <string_view>

namespace norvane::sagaexport {

// Trimmed (Unicode white space) and upper-cased ("  fct-ș1 " gives "FCT-Ș1").
std::string trimUpper(std::string_view s);

}  // namespace norvane::sagaexport
