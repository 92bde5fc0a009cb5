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
#include "spv/poller.h"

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

  // ---- polls (spv_service_polls.cpp) ----
  // The poller this facade starts and asks; set before Startup.
  void AttachPoller(spv::Poller* poller);
  // Called after every "history-updated" of the poller (company names, the
  // cloud sync's wake-up).
  void AddHistoryListener(std::function<void()> listener);
  core::Status SyncAll();
  core::Status SyncDevice(std::string deviceID);
  core::Status FetchMaxDevice(std::string deviceID);
  core::Status FetchMaxCIF(std::string cif);
  int64_t GetLastPollTime();
  bool IsPollRunning();
  void NotifyFrontendReady();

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

  // ---- polls (spv_service_polls.cpp) ----
  struct PollState;
  static std::shared_ptr<PollState> newPollState();
  void startPoller(const core::AppContext& ctx);
  void stopPollTasks();
  void pollerEmit(const std::string& name, const nlohmann::json& payload);
  std::shared_ptr<PollState> polls_ = newPollState();
};

}  // namespace norvane::app
