#pragma once
// The SPV web-service calls: listing the messages of the last N days and
// downloading one message's document, over an open session.
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "spv/message.h"
#include "spv/service_error.h"
#include "spv/session.h"

namespace norvane::spv {

// The listing found nothing in the window; compared by identity.
extern const core::Error ErrNoMessagesInPeriod;  // "no messages in period"

// The service's base address: `configured` trimmed, else the build's
// setting; no trailing slash.
std::string spvBaseURL(std::string_view configured);

// A listing's outcome. The decoded response is kept even when the service
// reported an error in it ("eroare"), as the caller may want to look at it.
struct ListingResult {
  std::optional<MessagesResponse> response;
  std::optional<core::Error> error;
  bool ok() const { return !error; }
};

// The messages of the last `days` days (at least 1), of every company the
// certificate may see or only `cif`. The context's deadline bounds the call
// besides the session's own limit; transport errors come back unchanged.
ListingResult FetchMessagesWithSession(const core::Context& ctx, const Session* session, int days,
                                       std::string_view cif);

// The document of message `id`, exactly as the service sends it.
core::Result<std::string> DownloadMessage(const core::Context& ctx, const Session* session, std::string_view id);

// True when `body` is a PDF: "%PDF-" within its first 1,024 bytes.
bool looksLikePDF(std::string_view body);

// Lower-case ASCII with the Romanian letters folded to their bases
// ("Nu există" gives "nu exista"), for recognising the service's texts.
std::string foldRomanian(std::string_view text);

// A creation date as the service writes it ("05.10.2023 14:11:08"), read in
// the computer's local time zone.
core::Result<core::SysTime> ParseCreatedAt(std::string_view text);

}  // namespace norvane::spv
