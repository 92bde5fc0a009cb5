#pragma once
// Every environment variable the program honours, read once at start-up and
// turned into settings here; the packages get the values through their
// options and never read the environment themselves.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/files.h"
#include "spv/endpoints.h"

namespace norvane::app {

struct Environment {
  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME.
  core::UserDirs dirs;
  // XDG_RUNTIME_DIR: where the single-instance socket lives.
  std::filesystem::path runtimeDir;
  // NORVANE_SPV_URL, NORVANE_REGISTRY_URL, NORVANE_CA_FILE, NSS_DB_DIR (else
  // <home>/.pki/nssdb), SPV_PKCS11_MODULE, SPV_PKCS11_SLOT, SPV_PKCS11_CONFIG.
  spv::Endpoints spv;
  // NORVANE_ZARN_AUTH_URL, NORVANE_ZARN_API_URL (else the build's settings).
  std::string zarnAuthURL;
  std::string zarnApiURL;
  // NORVANE_UPDATE_URL (empty: the build's setting); NORVANE_DEV_BUILD "0"
  // or "1" overrides the build type.
  std::string updateURL;
  std::optional<bool> devBuild;
  // NORVANE_UPLOAD_INTERVAL_MS, a positive number (its leading digits).
  std::optional<std::chrono::milliseconds> uploadInterval;
  // NORVANE_TYPST: the Typst executable (empty: the renderer's own).
  std::filesystem::path typst;
  // NORVANE_DEVTOOLS set at all: the web view's inspector.
  bool devtools = false;
  // NORVANE_BROWSER: on Windows, the program shown as the window instead of
  // Microsoft Edge (a test's stand-in).
  std::filesystem::path browser;
  // NORVANE_RESTART_AFTER_PID: the process an update replaced.
  std::optional<int> restartAfterPid;
  // NORVANE_TEST_HOOKS=1, and with it NORVANE_TEST_LOGIN_WAIT_MS and
  // NORVANE_TEST_ZARN_SYNC_PAUSE_MS (ignored without it).
  bool testHooks = false;
  std::optional<std::chrono::milliseconds> loginWait;
  std::optional<std::chrono::milliseconds> syncPause;
};

// A variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings from `lookup`; values are trimmed, malformed numbers ignored.
Environment readEnvironment(const EnvLookup& lookup);
// The settings from this process's environment. On Windows the folders are
// the user's known folders: home the profile, config the roaming and data
// the local application-data folder.
Environment readProcessEnvironment();
// Removes a variable from this process's environment (so that the programs
// it starts do not inherit it).
void unsetProcessVariable(const char* name);

}  // namespace norvane::app
