// ANAF's DUK configuration file, read from disk as the module lookup reads
// it, and the decimal numbers it and the settings carry.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spv/module_slot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/norvane-fuzz-duk-" + std::to_string(getpid()) + ".cfg";
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  auto cfg = norvane::spv::ParseDUKConfig(path);
  // A library path that comes back is absolute.
  if (cfg && (cfg->LibraryPath.empty() || cfg->LibraryPath[0] != '/')) std::abort();
  std::remove(path.c_str());
  (void)norvane::spv::parseDecimal(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
