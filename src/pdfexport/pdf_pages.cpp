/*
 * Wraps the qpdf calls so that anything they throw, such as on an unreadable PDF, comes back as a
 * core::Result error with its context.
 */
#include "pdfexport/pdf_pages.h"

#include <exception>

#include "pdfexport/qpdf_calls.h"

namespace norvane::pdfexport {

using core::Error;
using core::fail;

core::Result<std::string> mergePDFs(const std::vector<std::string>& pdfs) {
  try {
    return qpdf_calls::merge(pdfs);
  } catch (const std::exception& e) {
    return fail(core::wrapf(Error(e.what()), "nu s-au putut uni fișierele PDF"));
  }
}

core::Result<std::vector<std::string>> splitBatch(const std::string& pdf, std::size_t count) {
  try {
    std::vector<std::string> out;
    // A nonzero result is the 1-based number of an invoice, so 3 names the third one.
    if (std::size_t missing = qpdf_calls::split(pdf, count, kMarkPrefix, out); missing != 0) {
      return core::failf("split pdf: no start of invoice {}", missing);
    }
    return out;
  } catch (const std::exception& e) {
    return fail(core::wrapf(Error(e.what()), "split pdf"));
  }
}

}  // namespace norvane::pdfexport
