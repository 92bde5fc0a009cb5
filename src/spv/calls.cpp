/*
 * Lists messages and downloads documents from the SPV web service, and reads the dates the service
 * writes. Both calls check their input first, build an address from spvBaseURL, a fixed path and
 * an encoded query, send it through the session's HTTP client, and look at the body only after
 * status 200. Since a 200 answer can still carry an error, the listing examines its decoded error
 * text and the download tests for a service error and then for a PDF. ParseCreatedAt is
 * independent of the session and walks a table of layout parts.
 */
#include "spv/calls.h"

#include <cstdlib>

#include "core/strings.h"
#include "spv/calls_endpoints.h"

namespace norvane::spv {

const core::Error ErrNoMessagesInPeriod = core::Error::sentinel("no messages in period");

namespace {

constexpr std::string_view kListPath = "/SPVWS2/rest/listaMesaje";
constexpr std::string_view kDownloadPath = "/SPVWS2/rest/descarcare";
// Error answers are read this far and dropped.
constexpr std::size_t kDrainLimit = 4096;
// How much of an unreadable listing or download the error shows.
constexpr std::size_t kExcerpt = 256;
// A PDF may carry a little junk before its header; readers look this far.
constexpr std::size_t kPDFMarkerWindow = 1024;

core::Error statusError(const HttpResponse& r, std::string_view what) {
  // Server-side failures (500 and up) keep their status code through serverError; other statuses
  // become plain text that names the step.
  if (r.status >= 500) return serverError(r.status, r.statusText());
  return core::Error(fmt::format("{} failed: {}", what, r.statusText()));
}

}  // namespace

bool looksLikePDF(std::string_view body) {
  // The whole marker must lie inside the window, so it may start at offset 1019 at the latest. A
  // shorter body is searched in full.
  return body.substr(0, kPDFMarkerWindow).find("%PDF-") != std::string_view::npos;
}

std::string foldRomanian(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = core::decodeRune(text, i);
    char c = 0;
    switch (r) {
      case U'ă':
      case U'Ă':
      case U'â':
      case U'Â':
        c = 'a';
        break;
      case U'î':
      case U'Î':
        c = 'i';
        break;
      // Both encodings of the letter occur in Romanian text, with a comma below and with a
      // cedilla; the same holds for the t below.
      case U'ș':
      case U'Ș':
      case U'ş':
      case U'Ş':
        c = 's';
        break;
      case U'ț':
      case U'Ț':
      case U'ţ':
      case U'Ţ':
        c = 't';
        break;
      default:
        break;
    }
    if (c) {
      out += c;
    } else if (r >= 0 && r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r);
    } else {
      // Other characters keep their original bytes and their case; only ASCII and the Romanian
      // letters are lowered.
      out.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string spvBaseURL(std::string_view configured) {
  // Trimming comes first, so a setting of nothing but white space also falls back to the default.
  // Trailing slashes go because the service paths begin with one.
  std::string url(core::trimSpace(configured));
  if (url.empty()) url = NORVANE_SPV_URL_DEFAULT;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

ListingResult FetchMessagesWithSession(const core::Context& ctx, const Session* session, int days,
                                       std::string_view cif) {
  if (!session || !session->httpClient) return {std::nullopt, core::Error("session missing HTTP client")};
  if (days <= 0) return {std::nullopt, core::Error(fmt::format("days must be positive, got {}", days))};

  std::vector<std::pair<std::string, std::string>> params{{"zile", std::to_string(days)}};
  // Without this parameter the listing is not narrowed to one company.
  if (!cif.empty()) params.emplace_back("cif", std::string(cif));
  HttpRequest req;
  req.url = spvBaseURL(session->baseURL) + std::string(kListPath) + encodeQuery(std::move(params));
  req.errorBodyLimit = kDrainLimit;
  auto resp = session->httpClient->Do(req, ctx);
  if (!resp) return {std::nullopt, resp.error()};
  if (resp->status != 200) return {std::nullopt, statusError(*resp, "request")};

  auto decoded = decodeMessagesResponse(resp->body);
  if (!decoded) {
    std::string_view head = std::string_view(resp->body).substr(0, kExcerpt);
    return {std::nullopt, core::Error::withCause(fmt::format("decode failed: {} (body starts with {})",
                                                             decoded.error().text(), core::quote(head)),
                                                 decoded.error())};
  }
  // From here on the response is returned in every case, together with an error when the service
  // put a text in it.
  if (decoded->Error.empty()) return {std::move(*decoded), std::nullopt};
  // Folding makes the match independent of case and diacritics: "Nu există mesaje" and "NU EXISTA
  // MESAJE" both match. The sentinel itself is returned so that callers can recognise an empty
  // period.
  if (foldRomanian(decoded->Error).find("nu exista mesaje") != std::string::npos)
    return {std::move(*decoded), ErrNoMessagesInPeriod};
  // The error must be built before the response is moved: a braced list is evaluated left to
  // right, so reading decoded->Error inside it would find a moved-from string.
  core::Error err(decoded->Error);
  return {std::move(*decoded), std::move(err)};
}

core::Result<std::string> DownloadMessage(const core::Context& ctx, const Session* session, std::string_view id) {
  if (!session || !session->httpClient) return core::failf("session missing HTTP client");
  std::string_view trimmed = core::trimSpace(id);
  if (trimmed.empty()) return core::failf("message id required");

  HttpRequest req;
  req.url = spvBaseURL(session->baseURL) + std::string(kDownloadPath) + encodeQuery({{"id", std::string(trimmed)}});
  req.errorBodyLimit = kDrainLimit;
  ASSIGN_OR_RETURN(auto resp, session->httpClient->Do(req, ctx));
  if (resp.status != 200) return core::fail(statusError(resp, "download"));

  // This must come before the PDF test, which would otherwise report the service's own explanation
  // as a missing document.
  if (looksLikeServiceError(resp.header("Content-Type"), resp.body)) {
    ASSIGN_OR_RETURN(auto text, parseServiceError(resp.body));
    return core::failf("anaf download error: {}", text);
  }
  // An expired session or a firewall answers 200 with an HTML page; only a
  // PDF is the document, anything else must stay pending and be tried again.
  if (!looksLikePDF(resp.body))
    return core::failf("download returned no document: body starts with {}",
                       core::quote(std::string_view(resp.body).substr(0, kExcerpt)));
  // The body is a member of a local, which a return does not move by itself; without std::move the
  // whole document would be copied.
  return std::move(resp.body);
}

namespace {

// One element of the service's date layout "02.01.2006 15:04:05".
enum class Elem { Literal, Day, Month, Year, Hour, Minute, Second };

struct LayoutPart {
  Elem kind;
  std::string_view text;
};

constexpr std::string_view kCreatedAtLayout = "02.01.2006 15:04:05";
// These parts spell out kCreatedAtLayout, which is itself used only in error texts; the two must
// be changed together.
constexpr LayoutPart kParts[] = {
    {Elem::Day, "02"},    {Elem::Literal, "."}, {Elem::Month, "01"},  {Elem::Literal, "."},
    {Elem::Year, "2006"}, {Elem::Literal, " "}, {Elem::Hour, "15"},   {Elem::Literal, ":"},
    {Elem::Minute, "04"}, {Elem::Literal, ":"}, {Elem::Second, "05"},
};

bool isDigit(std::string_view s, size_t i) {
  // The bounds check lets callers probe past the end of the text.
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

bool leapYear(int y) {
  // 2024 and 2000 are leap years, 1900 is not.
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int daysIn(int month, int year) {
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must already be known to lie in 1 to 12.
  return month == 2 && leapYear(year) ? 29 : d[month - 1];
}

// A fraction after the seconds (".5", ",25") as nanoseconds, taken off the
// front of `rest`; 0 when there is none. Accepted as the layout's reader
// always has.
long takeFraction(std::string_view& rest) {
  // A separator without a digit after it is left in place, and ParseCreatedAt then reports it as
  // extra text.
  if (rest.size() < 2 || (rest[0] != '.' && rest[0] != ',') || !isDigit(rest, 1)) return 0;
  long nanos = 0;
  size_t i = 1;
  long scale = 100'000'000;
  while (isDigit(rest, i)) {
    // For ".25" this adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000. After nine
    // digits the scale is 0: further digits are consumed but add nothing, so the sum stays below
    // one billion and fits a 32-bit long.
    if (scale > 0) nanos += (rest[i] - '0') * scale;
    scale /= 10;
    ++i;
  }
  rest.remove_prefix(i);
  return nanos;
}

}  // namespace

core::Result<core::SysTime> ParseCreatedAt(std::string_view text) {
  if (text.empty()) return core::failf("empty timestamp");
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return core::failf("parsing time {} as {}: cannot parse {} as {}", core::quote(text), core::quote(kCreatedAtLayout),
                       core::quote(rest), core::quote(elem));
  };
  auto outOfRange = [&](std::string_view what) {
    return core::failf("parsing time {}: {} out of range", core::quote(text), what);
  };

  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  std::string_view rest = text;
  for (const auto& part : kParts) {
    if (part.kind == Elem::Literal) {
      // In "05/10/2023" the day is taken first, then "/10/2023" fails against ".".
      if (!rest.starts_with(part.text)) return cannot(rest, part.text);
      rest.remove_prefix(part.text.size());
      continue;
    }
    // Two digits, except the year (four) and the hour (one or two).
    size_t width = part.kind == Elem::Year ? 4 : 2;
    size_t n = 0;
    while (n < width && isDigit(rest, n)) ++n;
    // A one-digit hour such as "9:05:07" stops at the colon with n = 1 and passes; the other
    // fields need their full width.
    bool ok = part.kind == Elem::Hour ? n >= 1 : n == width;
    if (!ok) return cannot(rest, part.text);
    int v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (rest[k] - '0');  // at most four digits, checked above
    rest.remove_prefix(n);
    switch (part.kind) {
      case Elem::Day:
        // Only a rough limit, as month and year are not read yet; 0 also gets through and is
        // caught at the end.
        if (v > 31) return outOfRange("day");
        day = v;
        break;
      case Elem::Month:
        if (v < 1 || v > 12) return outOfRange("month");
        month = v;
        break;
      case Elem::Year:
        // The clock counts nanoseconds in 64 bits: years outside 1678-2261
        // would overflow it.
        if (v < 1678 || v > 2261) return outOfRange("year");
        year = v;
        break;
      case Elem::Hour:
        if (v > 23) return outOfRange("hour");
        hour = v;
        break;
      case Elem::Minute:
        if (v > 59) return outOfRange("minute");
        minute = v;
        break;
      case Elem::Second:
        if (v > 59) return outOfRange("second");
        second = v;
        // The fraction has to be taken here, or the check for leftover text would reject it.
        nanos = takeFraction(rest);
        break;
      case Elem::Literal:
        break;
    }
  }
  if (!rest.empty()) return core::failf("parsing time {}: extra text: {}", core::quote(text), core::quote(rest));
  // Now the day can be checked against its month: 31.02.2023 passed the first limit but fails
  // here, as daysIn gives 28.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");
  return core::fromLocal(year, month, day, hour, minute, second) + std::chrono::nanoseconds(nanos);
}

}  // namespace norvane::spv
