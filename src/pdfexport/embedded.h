#pragma once
// The invoice template and its fonts, carried inside the executable.
#include <span>
#include <string_view>

namespace norvane::pdfexport {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The Typst source of the invoice template.
std::string_view embeddedTemplate();
// The font files the template uses, in name order.
std::span<const EmbeddedFile> embeddedFonts();

}  // namespace norvane::pdfexport
