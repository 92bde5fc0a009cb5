/*
 * Builds the Environment from a lookup callback, so the same parsing serves whichever source the
 * platform code passes in. Most values go through a trimming helper in which unset and blank look
 * alike, and then either stay text, fall back to a default or are parsed as numbers. Folder
 * variables and a few others bypass the trimming.
 */
#include "app/environment.h"

#include <charconv>
#include <cstdlib>

#include "core/paths.h"
#include "core/strings.h"
#include "updater/updater.h"

namespace norvane::app {

namespace {

// A whole decimal number of at least `min`, or nothing.
std::optional<long long> number(const std::string& v, long long min) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be digits, with an optional minus: "12x" gives nothing, and so does 5
  // when min is 10.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < min) return std::nullopt;
  return n;
}

}  // namespace

Environment readEnvironment(const EnvLookup& lookup) {
  // Trimmed; empty when unset.
  auto text = [&](const char* name) {
    auto v = lookup(name);
    return v ? std::string(core::trimSpace(*v)) : std::string();
  };
  auto millis = [&](const char* name, long long min) -> std::optional<std::chrono::milliseconds> {
    if (auto n = number(text(name), min)) return std::chrono::milliseconds(*n);
    return std::nullopt;
  };

  Environment e;
  // The folder variables are taken as given, like every program of the
  // desktop takes them.
  e.dirs = core::userDirs(lookup("HOME").value_or(""), lookup("XDG_CONFIG_HOME").value_or(""),
                          lookup("XDG_DATA_HOME").value_or(""));
  e.runtimeDir = core::pathFromUtf8(lookup("XDG_RUNTIME_DIR").value_or(""));

  e.spv.spvURL = text("NORVANE_SPV_URL");
  e.spv.registryURL = text("NORVANE_REGISTRY_URL");
  e.spv.extraCAFile = text("NORVANE_CA_FILE");
  e.spv.nssDir = text("NSS_DB_DIR");
  // Needs e.dirs, which is why the folders are filled in first.
  if (e.spv.nssDir.empty()) e.spv.nssDir = core::pathToUtf8(e.dirs.home / ".pki" / "nssdb");
  e.spv.pkcs11.modulePath = text("SPV_PKCS11_MODULE");
  e.spv.pkcs11.slot = text("SPV_PKCS11_SLOT");
  e.spv.pkcs11.configPath = text("SPV_PKCS11_CONFIG");

  e.zarnAuthURL = text("NORVANE_ZARN_AUTH_URL");
  // A blank value counts as unset here, so it also selects the build's default.
  if (e.zarnAuthURL.empty()) e.zarnAuthURL = NORVANE_ZARN_AUTH_URL_DEFAULT;
  e.zarnApiURL = text("NORVANE_ZARN_API_URL");
  if (e.zarnApiURL.empty()) e.zarnApiURL = NORVANE_ZARN_API_URL_DEFAULT;

  e.updateURL = text("NORVANE_UPDATE_URL");
  // Any other text leaves devBuild empty, so the build type stands.
  if (auto dev = text("NORVANE_DEV_BUILD"); dev == "0" || dev == "1") e.devBuild = dev == "1";
  // atoi reads leading digits: "250ms" gives 250, while "abc" gives 0 and leaves the interval
  // unset.
  if (int ms = std::atoi(text("NORVANE_UPLOAD_INTERVAL_MS").c_str()); ms > 0)
    e.uploadInterval = std::chrono::milliseconds(ms);
  e.typst = core::pathFromUtf8(lookup("NORVANE_TYPST").value_or(""));
  // Presence alone counts, so an empty value or "0" also turns this on.
  e.devtools = lookup("NORVANE_DEVTOOLS").has_value();
  e.browser = core::pathFromUtf8(text("NORVANE_BROWSER"));
  if (auto after = lookup(updater::kRestartAfterPidEnv)) e.restartAfterPid = std::atoi(after->c_str());

  e.testHooks = text("NORVANE_TEST_HOOKS") == "1";
  if (e.testHooks) {
    // A minimum of 0 lets "0" mean a zero wait, distinct from unset.
    e.loginWait = millis("NORVANE_TEST_LOGIN_WAIT_MS", 0);
    e.syncPause = millis("NORVANE_TEST_ZARN_SYNC_PAUSE_MS", 0);
  }
  return e;
}

}  // namespace norvane::app
