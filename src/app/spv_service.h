#pragma once
// The facade the UI calls for messages, devices and settings: its lifecycle
// (Startup when the window starts, Shutdown at exit), the token, message and
// company operations, and the company-name resolution it runs by itself.
// The device manager, poller, upload and sync services join it as they are
// built.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/relocate.h"
#include "applog/applog.h"
#include "config/config.h"
#include "core/app_context.h"
#include "core/log.h"
#include "db/store.h"
#include "devices/manager.h"
#include "spv/certstore.h"
#include "spv/poller.h"
#include "upload/service.h"

namespace norvane::shell {
class Bridge;
}
namespace norvane::updater {
class UpdateService;
}
#include "zarnsync/service.h"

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

// One token for the UI.
struct DeviceInfo {
  std::string ID;
  std::string FriendlyName;
  std::string HardwareName;
  bool HasPassword = false;
  std::string LastSeen;  // UTC to the second, "2024-03-05T08:30:00Z"
  bool operator==(const DeviceInfo&) const = default;
};
void to_json(nlohmann::json& j, const DeviceInfo& d);

// The search result for the UI: every row of the list as a message record.
struct MessageInfoList {
  db::MessageList rows;
};
void to_json(nlohmann::json& j, const MessageInfoList& l);
// The same text as the value above written out, without making it.
void writeJSON(std::string& out, const MessageInfoList& l, bool asciiOnly);

// One page of the search for the UI: {"rows": [...], "next": "...", "total": N}.
struct MessagePageInfo {
  MessageInfoList rows;
  std::string next;
  int64_t total = -1;
};
void to_json(nlohmann::json& j, const MessagePageInfo& p);
void writeJSON(std::string& out, const MessagePageInfo& p, bool asciiOnly);

// Asks the registry for company names (code as the registry writes it to name).
using NameLookup = std::function<core::Result<std::map<std::string, std::string>>(const std::vector<std::string>& cifs,
                                                                                  const core::Context& ctx)>;
// Waits before a retry; true when the wait was cut short by `ctx`.
using RetryWait = std::function<bool(const core::Context& ctx, std::chrono::seconds wait)>;

class SpvService {
 public:
  // `deviceManager` is null when the smart-card service could not be opened
  // at start; the device steps are then skipped for the whole run.
  // `appLog` is the application log its operations write to and switch.
  SpvService(config::Store* cfg, Database* db, devices::Manager* deviceManager, core::Logger& logger,
             applog::Log appLog = {});
  // Waits for the name resolutions still running.
  ~SpvService();

  void Startup(const core::AppContext& ctx);
  void Shutdown();

  // The context given at start-up (empty before).
  std::optional<core::AppContext> Context() const;

  // ---- polls (spv_service_polls.cpp) ----
  // The poller this facade starts and asks; set before Startup.
  void AttachPoller(spv::Poller* poller);
  // Called after every "history-updated" of the poller (company names, the
  // cloud sync's wake-up).
  void AddHistoryListener(std::function<void()> listener);
  core::Status SyncAll();
  core::Status SyncDevice(const std::string& deviceID);
  core::Status FetchMaxDevice(std::string deviceID);
  core::Status FetchMaxCIF(std::string cif);
  int64_t GetLastPollTime();
  bool IsPollRunning();
  void NotifyFrontendReady();
  // ---- tokens, messages, documents and companies ----
  core::Result<std::vector<DeviceInfo>> ListDevices();
  core::Status StorePassword(const std::string& deviceID, const std::string& pin);
  core::Status SetFriendlyName(const std::string& deviceID, const std::string& name);
  core::Result<MessageInfoList> SearchMessages(const std::string& query, const std::string& cif,
                                               const std::string& type, const std::string& from, const std::string& to);
  // The same list a page at a time, for archives too large to send whole.
  core::Result<MessagePageInfo> SearchMessagesPage(const std::string& query, const std::string& cif,
                                                   const std::string& type, const std::string& from,
                                                   const std::string& to, const std::string& cursor, int64_t limit);
  core::Result<int64_t> SearchMessagesCount(const std::string& query, const std::string& cif, const std::string& type,
                                            const std::string& from, const std::string& to);
  core::Result<std::vector<std::string>> GetUniqueCIFs();
  core::Result<std::vector<std::string>> GetUniqueMonths();
  core::Result<std::vector<std::string>> GetUniqueTypes();
  // The stored document as standard Base64.
  core::Result<std::string> GetMessagePDF(const std::string& deviceID, const std::string& messageID);
  core::Status SaveFileAs(const std::string& sourcePath);
  core::Status OpenFile(const std::string& path);
  core::Result<std::vector<db::CIFInfo>> GetCIFsWithLabels();
  core::Status SetCIFLabel(const std::string& cif, const std::string& label);
  core::Status RemoveCompany(const std::string& cif);
  core::Status RestoreCompany(const std::string& cif);
  std::vector<std::string> IgnoredCompanies();

  // Names the companies that have none yet from the registry, with up to
  // three attempts; reports only to the process log. Runs on the caller's
  // task; startResolveCIFLabels runs it on a task of its own (at start-up,
  // and for every "history-updated" of the poller).
  void resolveCIFLabels();
  void startResolveCIFLabels();

  // Collaborators, replaceable for tests; set before Startup.
  void SetNameLookup(NameLookup fn);
  void SetRetryWait(RetryWait fn);
  // Asks, without waiting, for a company's longest history (the poller's,
  // once it is wired).
  void SetHistoryRequest(std::function<void(const std::string& cif)> fn);
  // Opens a file or folder with its default application.
  void SetOpener(std::function<core::Status(const std::string&)> fn);
  // ---- settings and the downloads folder (spv_service_settings.cpp) ----
  struct SettingsOptions {
    std::filesystem::path userConfigDir;  // holds autostart/norvane.desktop
    std::filesystem::path executable;     // what the session starts
    spv::Endpoints endpoints;             // the store certificates' folder, the service, the registry
  };
  void SetSettingsOptions(SettingsOptions o);
  void SetUploadService(upload::Service* s);
  // Runs one company-name resolution; called on a background task after the
  // personal code or the PKCS#11 settings change.
  void SetCompanyNameResolver(std::function<void()> fn);

  nlohmann::json GetSettings();
  core::Status SavePKCS11Settings(nlohmann::json settings);
  core::Status SavePersonalCNP(const std::string& cnp);
  bool GetAutoPollEnabled();
  core::Status SetAutoPollEnabled(bool on);
  bool GetDebugLogging();
  void SetDebugLogging(bool on);
  nlohmann::json GetDownloadsLocation();
  core::Result<std::string> PickDownloadsDir();
  core::Status ChangeDownloadsDir(const std::string& path);
  core::Status OpenDownloadsDir();
  core::Result<std::vector<spv::StoreCertInfo>> ListStoreCerts();
  std::map<std::string, bool> GetEnabledSoftCerts();
  core::Status SetSoftCertEnabled(const std::string& thumbprint, bool on);
  bool HasEnabledSoftCerts();
  core::Result<std::string> TestSoftCertConnection();
  core::Result<std::string> TestSoftCertWithCert(std::string thumbprint);
  bool GetAutoStartSupported();
  core::Result<bool> GetAutoStartEnabled();
  core::Status SetAutoStartEnabled(bool on);
  upload::UploadStatus GetUploadStatus();
  // Finishes a downloads-folder move an earlier run left unfinished.
  core::Status RecoverRelocation();
  // Cloud sync (spv_service_zarn.cpp). The sync service is set once, before
  // Startup; without one the operations answer as if it were idle.
  void SetSyncService(zarnsync::Service* s) { syncService_ = s; }
  zarnsync::SyncStatus GetZarnSyncStatus();
  void TriggerZarnSync();
  std::map<std::string, bool> GetZarnUploadCIFs();
  core::Status SetZarnUploadCIF(const std::string& cif, bool on);
  std::string GetZarnLastSync();
  core::Status SetZarnLastSync(const std::string& v);

 private:
  // The context of background resolutions: the application's once started.
  core::Context resolveContext();
  void startResolveLocked();
  void emit(const std::string& name);

  mutable std::mutex mu_;
  std::optional<core::AppContext> ctx_;
  config::Store* cfg_;
  Database* db_;
  devices::Manager* deviceManager_;
  // poller_, uploadService_ join here.
  zarnsync::Service* syncService_ = nullptr;
  void startZarnSync(const core::AppContext& ctx);
  void stopZarnSync();
  core::Logger& logger_;
  const applog::Log appLog_;
  std::function<void()> cancelDevices_;
  WaitGroup wg_;
  std::vector<std::jthread> deviceTasks_;
  bool started_ = false;
  bool stopped_ = false;

  // ---- polls (spv_service_polls.cpp) ----
  struct PollState;
  static std::shared_ptr<PollState> newPollState();
  void startPoller(const core::AppContext& ctx);
  void stopPollTasks();
  void pollerEmit(const std::string& name, const nlohmann::json& payload);
  // The company's label, else its trimmed code (as the poller names it).
  std::string companyLabel(std::string_view cif);
  std::shared_ptr<PollState> polls_ = newPollState();
  // Company operations and name resolution.
  NameLookup lookupNames_;
  RetryWait retryWait_;
  std::function<void(const std::string&)> requestHistory_;
  std::function<core::Status(const std::string&)> opener_;
  std::function<void()> cancelResolutions_;
  std::optional<core::Context> resolveCtx_;
  WaitGroup resolutions_;
  // settings (spv_service_settings.cpp)
  Relocator& relocator();
  spv::Endpoints endpoints();
  void resolveCompanyNamesAsync();
  std::mutex settingsMu_;
  SettingsOptions settingsOpts_;
  upload::Service* uploadService_ = nullptr;
  std::function<void()> resolveNames_;
  // Shared by the poller's saving of documents and the relocation.
  storage::DownloadsGate downloadsGate_;
  std::unique_ptr<Relocator> relocator_;
  std::vector<std::jthread> nameTasks_;
};

// Binds the settings operations above and the update service.
void BindSettings(shell::Bridge& bridge, SpvService& spv, updater::UpdateService* updates);

}  // namespace norvane::app
