// config.json as the store loads it. What loads must save and load again to
// the same file: a field lost on the way would be lost from the user's file
// at the next save.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = norvane::config::parseState(text);
  if (!state) return 0;
  std::string saved = norvane::config::serializeState(*state);
  auto again = norvane::config::parseState(saved);
  if (!again) {
    std::fprintf(stderr, "saved config does not load: %s\n%s\n", again.error().text().c_str(), saved.c_str());
    std::abort();
  }
  if (norvane::config::serializeState(*again) != saved) {
    std::fprintf(stderr, "saved config changes when loaded and saved again:\n%s\n", saved.c_str());
    std::abort();
  }
  return 0;
}
