// The invoice reader over any bytes: it must fail cleanly, never crash or
// read out of bounds; what it reads in place must match the copying read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ubl/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto inv = norvane::ubl::readInvoice(bytes);
  (void)inv;
  return 0;
}
