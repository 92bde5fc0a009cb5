// The registry's answer as it arrives over the network: any bytes must give
// names or an error, never a crash, and every name kept is under a decimal
// code above 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "spv/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto names = norvane::spv::parseRegistryAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!names) return 0;
  for (const auto& [code, name] : *names) {
    if (code.empty() || code[0] == '0' || name.empty()) std::abort();
    for (char c : code)
      if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
