#pragma once
// Self-update: the version manifest at the update host, the download of the
// new executable for this platform, its SHA-256 digest checked before
// anything is replaced, the swap by rename, and the restart.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_context.h"
#include "core/error.h"

namespace norvane::updater {

namespace fs = std::filesystem;

// The version of this build ("0.3.6").
std::string CurrentVersion();
// The update host and the build type this build was configured with.
std::string DefaultHostURL();
bool DevBuildDefault();

// 1, 0 or -1: dotted numbers with an optional leading "v"; the first three
// parts count, each read as the decimal number it starts with (0 if none).
int compareVersions(std::string_view a, std::string_view b);

struct PlatformInfo {
  std::string filename;
  std::string checksum;
};

struct VersionManifest {
  std::string version;
  PlatformInfo darwin;
  PlatformInfo windows;
  PlatformInfo linux_;  // key "linux"
};
core::Result<VersionManifest> parseManifest(std::string_view text);

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  bool package_managed = false;  // updates come from the system's package manager
};
void to_json(nlohmann::json& j, const UpdateInfo& i);

// ApplyUpdate in a development build, which never updates; compared by
// identity.
extern const core::Error ErrUpdateDisabled;  // "updates are disabled in a development build"

// Set by the environment when a restarted process must wait for the old one.
inline constexpr const char* kRestartAfterPidEnv = "NORVANE_RESTART_AFTER_PID";

// True when this user may replace `exe`: the file and its folder are both
// writable, as in an install of the user's own. A package's files belong to
// the package manager, which alone replaces them.
bool userCanReplace(const fs::path& exe);

// Waits until process `pid` has ended (or `maxSeconds` passed). A process
// started by RestartApp calls it with the pid of kRestartAfterPidEnv before
// it takes the single-instance lock.
void waitForProcessExit(int pid, int maxSeconds);

// Removes the executable an update moved aside (Windows keeps the running
// file until its process ends, under "<name>.old"). Called at start-up after
// waitForProcessExit; a file still in use stays for the next start. Nothing
// to do on POSIX.
void removeReplacedExecutable(const fs::path& exe);

struct Options {
  std::string hostURL;  // the update host; the manifest is at <host>/desktop/norvane/version.json
  std::string version = CurrentVersion();
  bool devBuild = true;
  bool allowPlainHTTP = false;  // tests only; the application always asks for HTTPS
  std::string caFile;           // an extra trusted CA bundle
  fs::path executable;          // empty: the running executable
  // Whether updates are left to the package manager; empty: decided by
  // whether this user may replace the executable.
  std::optional<bool> packageManaged;
  std::vector<std::string> restartArgs;
};

class UpdateService {
 public:
  explicit UpdateService(Options opts);

  void Startup(const core::AppContext& ctx);
  std::string GetCurrentVersion();
  core::Result<bool> CheckForUpdates();
  std::string GetLatestVersion();
  UpdateInfo GetUpdateInfo();
  core::Status ApplyUpdate();
  core::Status RestartApp();

 private:
  core::Result<std::string> get(const std::string& url, const fs::path* toFile, long* status);
  fs::path executable() const;

  Options opts_;
  bool packageManaged_ = false;
  std::mutex mu_;
  std::optional<VersionManifest> manifest_;
  std::optional<core::AppContext> ctx_;
};

}  // namespace norvane::updater
