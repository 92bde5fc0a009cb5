/*
 * Maps a version line to a supported release by its prefix, and that release to the Typst source
 * built in for it.
 */
#include "pdfexport/typst_release.h"

#include "core/strings.h"
#include "pdfexport/invoice_pages.h"

namespace norvane::pdfexport {

std::optional<TypstRelease> typstRelease(std::string_view versionLine) {
  auto line = core::trimSpace(versionLine);
  // The closing dot matters: "typst 0.100.1" does not match, while every 0.10 patch does.
  if (line.starts_with("typst 0.10.")) return TypstRelease::V0_10;
  if (line.starts_with("typst 0.14.")) return TypstRelease::V0_14;
  return std::nullopt;
}

std::string_view pageNumbersSource(TypstRelease release) {
  switch (release) {
    case TypstRelease::V0_10:
      return generated::kInvoicePages0_10;
    case TypstRelease::V0_14:
      return generated::kInvoicePages0_14;
  }
  return {};
}

}  // namespace norvane::pdfexport
