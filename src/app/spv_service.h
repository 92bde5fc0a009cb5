#pragma once
// The facade the UI calls for messages, devices and settings. Here: its
// lifecycle (Startup when the window starts, Shutdown at exit). The device
// manager, poller, upload and sync services join it as they are built.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <memory>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/app_context.h"
#include "core/log.h"
#include "db/store.h"
#include "devices/manager.h"
#include "app/relocate.h"
#include "spv/certstore.h"
#include "upload/service.h"

namespace norvane::shell {
class Bridge;
}
namespace norvane::updater {
class UpdateService;
}

namespace norvane::app {

// Counts running tasks; Wait returns once all have ended.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

using Database = db::Store;

class SpvService {
 public:
  // `deviceManager` is null when the smart-card service could not be opened
  // at start; the device steps are then skipped for the whole run.
  SpvService(config::Store* cfg, Database* db, devices::Manager* deviceManager, core::Logger& logger);

  void Startup(const core::AppContext& ctx);
  void Shutdown();

  // The context given at start-up (empty before).
  std::optional<core::AppContext> Context() const;

  // ---- settings and the downloads folder (spv_service_settings.cpp) ----
  struct SettingsOptions {
    std::filesystem::path userConfigDir;  // holds autostart/norvane.desktop
    std::filesystem::path executable;     // what the session starts
  };
  void SetSettingsOptions(SettingsOptions o);
  void SetUploadService(upload::Service* s);
  // Runs one company-name resolution; called on a background task after the
  // personal code or the PKCS#11 settings change.
  void SetCompanyNameResolver(std::function<void()> fn);

  nlohmann::json GetSettings();
  core::Status SavePKCS11Settings(nlohmann::json settings);
  core::Status SavePersonalCNP(std::string cnp);
  bool GetAutoPollEnabled();
  core::Status SetAutoPollEnabled(bool on);
  bool GetDebugLogging();
  void SetDebugLogging(bool on);
  nlohmann::json GetDownloadsLocation();
  core::Result<std::string> PickDownloadsDir();
  core::Status ChangeDownloadsDir(std::string path);
  core::Status OpenDownloadsDir();
  core::Result<std::vector<spv::StoreCertInfo>> ListStoreCerts();
  std::map<std::string, bool> GetEnabledSoftCerts();
  core::Status SetSoftCertEnabled(std::string thumbprint, bool on);
  bool HasEnabledSoftCerts();
  core::Result<std::string> TestSoftCertConnection();
  core::Result<std::string> TestSoftCertWithCert(std::string thumbprint);
  bool GetAutoStartSupported();
  core::Result<bool> GetAutoStartEnabled();
  core::Status SetAutoStartEnabled(bool on);
  core::Status SetZarnLastSync(std::string value);
  upload::UploadStatus GetUploadStatus();
  // Finishes a downloads-folder move an earlier run left unfinished.
  core::Status RecoverRelocation();

 private:
  mutable std::mutex mu_;
  std::optional<core::AppContext> ctx_;
  config::Store* cfg_;
  Database* db_;
  devices::Manager* deviceManager_;
  // poller_, uploadService_, syncService_ join here.
  core::Logger& logger_;
  std::function<void()> cancelDevices_;
  WaitGroup wg_;
  std::vector<std::jthread> deviceTasks_;
  bool started_ = false;
  bool stopped_ = false;

  // settings (spv_service_settings.cpp)
  Relocator& relocator();
  void resolveCompanyNamesAsync();
  std::mutex settingsMu_;
  SettingsOptions settingsOpts_;
  upload::Service* uploadService_ = nullptr;
  std::function<void()> resolveNames_;
  std::unique_ptr<Relocator> relocator_;
  std::vector<std::jthread> nameTasks_;
};

// Binds the settings operations above and the update service.
void BindSettings(shell::Bridge& bridge, SpvService& spv, updater::UpdateService* updates);

}  // namespace norvane::app
