// Text from outside (file names, the service's texts, reader names) written
// into long answers as JSON strings: the string writer must give the very
// text the JSON library gives, in both forms, for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool asciiOnly : {false, true}) {
    std::string mine;
    norvane::core::appendJSONString(mine, text, asciiOnly);
    if (mine != norvane::core::jsonText(nlohmann::json(std::string(text)), -1, asciiOnly)) std::abort();
  }
  return 0;
}
