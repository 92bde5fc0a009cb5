// SPV answers: the message listing, the error record sent in place of a
// document, and the creation dates inside a listing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "spv/calls.h"
#include "spv/message.h"
#include "spv/service_error.h"

namespace spv = norvane::spv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto listing = spv::decodeMessagesResponse(body);
  if (listing) {
    for (const auto& m : listing->Messages) (void)spv::ParseCreatedAt(m.CreatedAt);
    (void)spv::toJSON(*listing).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (spv::looksLikeServiceError("application/json", body)) (void)spv::parseServiceError(body);
  (void)spv::parseServiceError(body);
  (void)spv::decodeServiceErrorRecord(body);
  (void)spv::ParseCreatedAt(body);
  return 0;
}
