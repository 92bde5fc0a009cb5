// The invoice reader over any bytes: it must fail cleanly, never crash or
// read out of bounds; what it reads in place must match the copying read.
// Only the outcome is compared, not the error text: pugixml parses the last
// byte of an in-place buffer on its own, so the offset it reports for a
// document cut short may differ by one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "ubl/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto inv = norvane::ubl::readInvoice(bytes);
  if (!norvane::core::validUTF8(bytes)) return 0;
  std::string copy(bytes);
  auto inPlace = norvane::ubl::readInvoiceUTF8(copy);
  if (inv.has_value() != inPlace.has_value()) {
    std::fprintf(stderr, "copying read: %s\nin-place read: %s\n", inv ? "ok" : inv.error().text().c_str(),
                 inPlace ? "ok" : inPlace.error().text().c_str());
    std::abort();
  }
  if (inv && !(*inv == *inPlace)) {
    std::fprintf(stderr, "the in-place read gives another invoice\n");
    std::abort();
  }
  return 0;
}
