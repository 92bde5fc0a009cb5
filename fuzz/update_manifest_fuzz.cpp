// The update host's version manifest: any bytes parse or fail cleanly, and
// any version text compares without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = norvane::updater::parseManifest(text);
  if (m) {
    int c = norvane::updater::compareVersions(m->version, "0.3.6");
    if (c < -1 || c > 1) std::abort();
    if (norvane::updater::compareVersions(m->version, m->version) != 0) std::abort();
  }
  norvane::updater::compareVersions(text, "v1.2.3");
  return 0;
}
