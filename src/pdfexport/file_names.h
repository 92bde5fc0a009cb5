#pragma once
// The names of separate PDF files: one per invoice, safe on any file system,
// none repeated in an output folder whose file system ignores case.
#include <string>
#include <vector>

#include "pdfexport/document.h"

namespace norvane::pdfexport {

// "<supplier name> <number>.pdf", made safe for any file system.
std::string invoiceFileName(const Invoice& inv);
// The file name of every invoice, in order; a name met again (compared in
// lower case) gets " (k)" before its extension.
std::vector<std::string> uniqueNames(const std::vector<Invoice>& invoices);
std::vector<std::string> uniqueNames(const std::vector<std::string>& names);

}  // namespace norvane::pdfexport
