#pragma once
// Company names from ANAF's public VAT-payer registry, by fiscal code.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "spv/endpoints.h"

namespace norvane::spv {

// The registry's address: `configured` trimmed, else the build's setting. A
// bare origin ("https://host:port") gets the registry's fixed path appended.
std::string registryURL(std::string_view configured);

// The registry answers one request a second from a client: requests wait
// their turn here, one at a time in the whole process, each starting at least
// `interval` after the previous one started. The clock and the wait are
// replaceable for tests.
class RegistryPacer {
 public:
  using Clock = std::function<core::Context::Clock::time_point()>;
  // Waits `d`; true when `ctx` ended first.
  using Sleep = std::function<bool(const core::Context& ctx, core::Context::Clock::duration d)>;

  explicit RegistryPacer(std::chrono::milliseconds interval = std::chrono::seconds(1), Clock clock = {},
                         Sleep sleep = {});
  // The one every lookup uses unless given another.
  static RegistryPacer& process();

  // Blocks until a request may start and holds the turn until the lock
  // returned goes; fails when `ctx` ends first.
  core::Result<std::unique_lock<std::mutex>> turn(const core::Context& ctx);

 private:
  std::mutex mu_;
  std::chrono::milliseconds interval_;
  Clock clock_;
  Sleep sleep_;
  bool started_ = false;
  core::Context::Clock::time_point last_{};
};

// The registry takes at most this many codes in one request.
inline constexpr size_t kRegistryMaxCodes = 100;

// Looks every code up, in requests of at most 100 codes paced by `pacer`; the
// result maps each code found (decimal, no prefix, no leading zeros) to its
// registered name. Codes that are not numbers, or not above 0, are not asked
// for. A failing request fails the lookup.
core::Result<std::map<std::string, std::string>> LookupCompanyNames(const std::vector<std::string>& cifs,
                                                                    const Endpoints& where);
core::Result<std::map<std::string, std::string>> LookupCompanyNames(const std::vector<std::string>& cifs,
                                                                    const Endpoints& where, const core::Context& ctx,
                                                                    RegistryPacer& pacer = RegistryPacer::process());

// Reads one answer of the registry (status 200): the names of the companies
// found, by code. Found entries without a usable code or name are skipped.
core::Result<std::map<std::string, std::string>> parseRegistryAnswer(std::string_view body);

}  // namespace norvane::spv
