/*
 * Tells service failures from documents and turns them into errors or readable messages; the
 * sentinel travels as the cause, so callers can match it whatever the status text.
 */
#include "spv/service_error.h"

#include "core/strings.h"
#include "spv/message.h"

namespace norvane::spv {

const core::Error ErrServerError = core::Error::sentinel("server error");

core::Error serverError(int statusCode, std::string_view status) {
  return core::Error::withCause(fmt::format("server error: {}", status), ErrServerError).withCode(statusCode);
}

bool looksLikeServiceError(std::string_view contentType, std::string_view body) {
  if (core::toLowerASCII(contentType).find("json") != std::string::npos) return true;
  // Leading whitespace does not hide the brace.
  return core::trimSpace(body).starts_with('{');
}

core::Result<std::string> parseServiceError(std::string_view body) {
  auto rec = decodeServiceErrorRecord(body);
  if (!rec) return core::fail(core::Error::wrap("unexpected response", rec.error()));
  // A record that decodes but has an empty Error is a failure too, reported with the whole body.
  if (rec->Error.empty()) return core::failf("unexpected JSON response: {}", body);
  if (rec->Title.empty()) return rec->Error;
  return fmt::format("{} - {}", rec->Title, rec->Error);
}

}  // namespace norvane::spv
