#pragma once
// Page surgery on finished PDFs (qpdf): joining the parts of a long combined
// document, and cutting a batch compile into one file per invoice.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace norvane::pdfexport {

// The bookmark title the template puts on each invoice's first page in a
// batch compile, followed by the invoice's place in the batch.
inline constexpr std::string_view kMarkPrefix = "norvane-invoice-";

// Joins PDFs in order.
core::Result<std::string> mergePDFs(const std::vector<std::string>& pdfs);
// Cuts a batch PDF holding `count` invoices, each starting on the page its
// bookmark names, into one PDF per invoice.
core::Result<std::vector<std::string>> splitBatch(const std::string& pdf, std::size_t count);

}  // namespace norvane::pdfexport
