#pragma once
// The calls into qpdf, behind plain standard types. qpdf 11's headers do not
// compile as C++20 with clang and libstdc++ 12 (a class nested in JSON
// destroys a std::vector of the still incomplete JSON), so qpdf_calls.cpp is
// built as C++17 there and this header must stay C++17 too. Both functions
// throw std::exception on a PDF qpdf cannot read.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::pdfexport::qpdf_calls {

// Joins PDFs in order.
std::string merge(const std::vector<std::string>& pdfs);

// Cuts `pdf` into `count` PDFs, the i-th starting on the page that the
// top-level bookmark titled `markPrefix` + i points at. Returns 0 and fills
// `out`, or the 1-based number of the first invoice without a usable start.
std::size_t split(const std::string& pdf, std::size_t count, std::string_view markPrefix,
                  std::vector<std::string>& out);

}  // namespace norvane::pdfexport::qpdf_calls
