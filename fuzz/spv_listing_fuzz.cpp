// The SPV listing decoder and the texts read from the service's answers:
// any bytes must give a listing or an error, never a crash, and whatever
// the decoder keeps must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strings.h"
#include "spv/calls.h"
#include "spv/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto r = norvane::spv::decodeMessagesResponse(body)) {
    for (const auto& m : r->Messages) {
      if (!norvane::core::validUTF8(m.Details) || !norvane::core::validUTF8(m.ID)) std::abort();
    }
    (void)norvane::spv::foldRomanian(r->Error);
  }
  if (!norvane::core::validUTF8(norvane::spv::replaceInvalidUTF8(body))) std::abort();
  (void)norvane::spv::looksLikePDF(body);
  (void)norvane::spv::foldRomanian(body);
  return 0;
}
