#pragma once
// The one-character case mappings under core/unicode_case.h, from the
// system's Unicode tables (ICU here, the Windows NLS tables there).
namespace norvane::core {

// Simple case folding: the form two characters compare by without regard
// to case.
char32_t foldRune(char32_t c);

}  // namespace norvane::core
