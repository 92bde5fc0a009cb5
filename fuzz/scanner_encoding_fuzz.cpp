// The scanner's byte-level paths: clean-up of stray bytes, Windows-1252
// decoding, the credit-note rewrite and the parse that combines them, and
// the index taken from file and entry names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sagaexport/scanner.h"

namespace sx = norvane::sagaexport;

namespace {

// True when s is well-formed UTF-8.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
      if (n != 0) return false;
    }
    for (int k = 1; k <= n; ++k)
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every byte has a Windows-1252 meaning: the result is always UTF-8.
  std::string decoded = sx::decodeWindows1252(bytes);
  if (!validUTF8(decoded)) std::abort();
  (void)sx::sanitizeXML(bytes);
  (void)sx::creditNoteToInvoice(bytes);
  auto doc = sx::parseInvoice(bytes);
  if (doc) (void)sx::InvoiceKey(doc->invoice);
  (void)sx::spvIndexOf(bytes);
  (void)sx::downloadIndexOf(bytes);
  (void)sx::isCandidate(bytes);
  return 0;
}
