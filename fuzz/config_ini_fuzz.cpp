// config.ini beside the executable: any bytes give a configuration, none, or
// an error, never a crash; a configuration always has its URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = norvane::config::parseUploadConfig(text);
  if (r && r->has_value() && (*r)->URL.empty()) std::abort();
  return 0;
}
