#pragma once
// The Typst releases the invoice template is written for, and the one part
// of a compile's driver that differs between them: the footer's page
// numbers, which Typst 0.10 reads through `locate` and 0.14 through a
// `context` block (neither parses the other's form). Linux runs the Typst
// 0.10 command line, Windows the Typst 0.14 Node addon.
#include <optional>
#include <string_view>

namespace norvane::pdfexport {

enum class TypstRelease { V0_10, V0_14 };

// The release named by Typst's version line; nullopt for any other.
//   typstRelease("typst 0.10.0 (70ca0d25)")  // V0_10
//   typstRelease("typst 0.14.2 (typst.ts 0.7.0)")  // V0_14
std::optional<TypstRelease> typstRelease(std::string_view versionLine);

// Typst source defining `page-numbers(local-pages, index)`, the footer's
// "Pagina N / M" that `render-invoice` takes, for the given release
// (assets/invoice_pages_<release>.typ).
std::string_view pageNumbersSource(TypstRelease release);

}  // namespace norvane::pdfexport
