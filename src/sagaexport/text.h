#pragma once
// Small text helpers of the export: trimming and upper case as invoice
// numbers and CIFs need them.
#include <string>
#include <string_view>

namespace norvane::sagaexport {

// Upper case for ASCII and the Latin letters Romanian and its neighbours use
// (Latin-1, Latin Extended-A, ș/ț with comma).
std::string toUpper(std::string_view s);
// Trimmed (Unicode white space) and upper-cased.
std::string trimUpper(std::string_view s);

}  // namespace norvane::sagaexport
