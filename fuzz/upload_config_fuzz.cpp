// config.ini beside the executable: the upload endpoint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norvane::config::parseUploadConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
