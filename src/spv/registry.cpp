/*
 * Turns fiscal codes into company names by posting them in batches to the registry and reading its
 * JSON answers. The codes are reduced to positive numbers and grouped before an HTTP client
 * exists, so a list with nothing to ask costs no connection. The batches then go out one after
 * another: a request takes a turn from the pacer, holds that lock until its answer is parsed, and
 * its names are merged into the result. The first error ends the lookup and drops the names
 * gathered so far. Lookups that use the same pacer share its clock state.
 */
#include "spv/registry.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/time.h"
#include "spv/calls_endpoints.h"
#include "spv/http.h"

namespace norvane::spv {
namespace {

using nlohmann::json;

constexpr std::string_view kRegistryPath = "/api/PlatitorTvaRest/v9/tva";
constexpr size_t kErrorExcerpt = 1024;

// The number a code stands for, or 0 when it is none: one "RO", "ro" or "Ro"
// prefix (tried in that order) and surrounding spaces are dropped, then the
// leading decimal digits are read.
int64_t codeNumber(std::string_view cif) {
  std::string_view s = core::trimSpace(cif);
  for (std::string_view p : {"RO", "ro", "Ro"})
    if (s.starts_with(p)) s.remove_prefix(p.size());
  s = core::trimSpace(s);
  size_t i = 0;
  // The sign stays part of the number, so "-5" is read as -5 and turned down at the end instead of
  // passing for 5.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // No digit, as in "RO" or "abc", means no code. "RO 123 x" stops at the space and gives 123.
  if (digits == i) return 0;
  std::string_view num = s.substr(0, digits);
  // from_chars accepts a minus but not a plus.
  if (num.starts_with('+')) num.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Too many digits for int64_t set ec, so an overlong code counts as none.
  if (ec != std::errc() || ptr != num.data() + num.size()) return 0;
  return v > 0 ? v : 0;
}

// The local date as YYYY-MM-DD, zero-padded.
std::string today() {
  auto t = core::toLocal(core::now());
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

}  // namespace

std::string registryURL(std::string_view configured) {
  std::string url(core::trimSpace(configured));
  if (url.empty()) url = NORVANE_REGISTRY_URL_DEFAULT;
  auto scheme = url.find("://");
  auto pathStart = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos || url.substr(pathStart) == "/") {
    while (url.ends_with('/')) url.pop_back();
    url += kRegistryPath;
  }
  return url;
}

RegistryPacer::RegistryPacer(std::chrono::milliseconds interval, Clock clock, Sleep sleep)
    : interval_(interval), clock_(std::move(clock)), sleep_(std::move(sleep)) {
  // An empty function selects the real clock, and below it a wait that the context can cut short.
  if (!clock_) clock_ = [] { return core::Context::Clock::now(); };
  if (!sleep_) sleep_ = [](const core::Context& ctx, core::Context::Clock::duration d) { return ctx.waitFor(d); };
}

RegistryPacer& RegistryPacer::process() {
  // Built on first use with the default interval; C++ makes this initialisation thread-safe.
  static RegistryPacer pacer;
  return pacer;
}

core::Result<std::unique_lock<std::mutex>> RegistryPacer::turn(const core::Context& ctx) {
  // The wait below happens with the mutex held, so callers behind this one queue up and see last_
  // after its update.
  std::unique_lock lk(mu_);
  if (started_) {
    // With an interval of 1000 ms and a previous start 300 ms ago, the wait is 700 ms.
    auto due = last_ + interval_;
    auto now = clock_();
    if (now < due && sleep_(ctx, due - now)) return core::fail(ctx.err().error());
  }
  // Catches a context that ended while the mutex was awaited or when no wait was due. Failing
  // before last_ changes keeps an abandoned turn from delaying the next one.
  if (ctx.done()) return core::fail(ctx.err().error());
  started_ = true;
  // Read again after the wait, since the interval counts from the moment this turn is granted.
  last_ = clock_();
  return lk;
}

namespace {

// The code in a "cui" member: a JSON number, or a text of decimal digits
// (the registry has sent both); 0 when it is neither or out of range.
int64_t answeredCode(const json& cui) {
  // The JSON parser stores non-negative integers as unsigned, so values above INT64_MAX have to be
  // refused here.
  if (cui.is_number_unsigned()) {
    auto u = cui.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (cui.is_number_integer()) return cui.get<int64_t>();
  if (!cui.is_string()) return 0;
  const auto& text = cui.get_ref<const std::string&>();
  // A sign, a space or a prefix makes the text no code; leading zeros are fine, "00123" gives 123.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

core::Error decodeError(std::string_view what) {
  return core::Error::wrap("decode ANAF response", core::Error(std::string(what)));
}

// One request for at most 100 codes.
core::Result<std::map<std::string, std::string>> askRegistry(HttpClient& client, const std::string& url,
                                                             const json& body, const core::Context& ctx,
                                                             RegistryPacer& pacer) {
  // Not read again: the variable keeps the pacer locked until this function returns.
  ASSIGN_OR_RETURN(auto turn, pacer.turn(ctx));
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body.dump();
  req.errorBodyLimit = kErrorExcerpt;
  ASSIGN_OR_RETURN(auto resp, client.Do(req, ctx));
  if (resp.status != 200)
    return core::failf("ANAF registry returned {}: {}", resp.statusText(),
                       std::string_view(resp.body).substr(0, kErrorExcerpt));
  return parseRegistryAnswer(resp.body);
}

}  // namespace

core::Result<std::map<std::string, std::string>> parseRegistryAnswer(std::string_view body) {
  std::map<std::string, std::string> names;
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    // Cuts the library's "[json.exception...] " tag off the message. The view points into e, so it
    // must be used inside this handler.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return core::fail(decodeError(what));
  }
  // A bare null, like a missing or null "found", is an answer without names.
  if (doc.is_null()) return names;
  if (!doc.is_object()) return core::fail(decodeError(fmt::format("expected object, got {}", doc.type_name())));
  // The contents are not used, but a wrong type still fails the answer.
  if (auto nf = doc.find("notFound"); nf != doc.end() && !nf->is_null() && !nf->is_array())
    return core::fail(decodeError(fmt::format("\"notFound\": expected array, got {}", nf->type_name())));
  auto found = doc.find("found");
  if (found == doc.end() || found->is_null()) return names;
  if (!found->is_array())
    return core::fail(decodeError(fmt::format("\"found\": expected array, got {}", found->type_name())));
  // Types are checked for the whole array first; null entries pass here and are skipped in the
  // loop below.
  for (const auto& obj : *found)
    if (!obj.is_null() && !obj.is_object())
      return core::fail(decodeError(fmt::format("\"found\" entry: expected object, got {}", obj.type_name())));

  for (const auto& obj : *found) {
    if (!obj.is_object()) continue;
    auto gen = obj.find("date_generale");
    if (gen == obj.end() || !gen->is_object()) continue;
    auto den = gen->find("denumire");
    auto cui = gen->find("cui");
    if (den == gen->end() || !den->is_string() || cui == gen->end()) continue;
    int64_t n = answeredCode(*cui);
    std::string name = den->get<std::string>();
    if (n <= 0 || name.empty()) continue;
    // The key is plain decimal whichever form the code came in. A code listed twice keeps its last
    // name.
    names[std::to_string(n)] = std::move(name);
  }
  return names;
}

core::Result<std::map<std::string, std::string>> LookupCompanyNames(const std::vector<std::string>& cifs,
                                                                    const Endpoints& where) {
  return LookupCompanyNames(cifs, where, core::Context::background());
}

core::Result<std::map<std::string, std::string>> LookupCompanyNames(const std::vector<std::string>& cifs,
                                                                    const Endpoints& where, const core::Context& ctx,
                                                                    RegistryPacer& pacer) {
  std::map<std::string, std::string> names;
  // Taken once, so batches sent across midnight carry the same date.
  std::string date = today();
  // Every code, in requests of at most 100: codes the registry never names
  // (personal codes, say) must not keep the others from being asked.
  std::vector<json> bodies;
  for (const auto& cif : cifs) {
    int64_t n = codeNumber(cif);
    if (n <= 0) continue;
    // 250 usable codes give batches of 100, 100 and 50.
    if (bodies.empty() || bodies.back().size() == kRegistryMaxCodes) bodies.push_back(json::array());
    bodies.back().push_back({{"cui", n}, {"data", date}});
  }
  if (bodies.empty()) return names;

  HttpClientOptions opts;
  opts.requestTimeout = std::chrono::seconds(30);
  opts.noProxy = false;  // a public service: the user's proxy settings apply
  opts.cookies = false;
  opts.extraCAFile = where.extraCAFile;
  ASSIGN_OR_RETURN(auto client, NewCurlClient(std::move(opts)));
  const std::string url = registryURL(where.registryURL);
  for (const auto& body : bodies) {
    ASSIGN_OR_RETURN(auto part, askRegistry(*client, url, body, ctx, pacer));
    // For a code present in two batches, merge keeps the name already in the result.
    names.merge(part);
  }
  return names;
}

}  // namespace norvane::spv
