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

class SpvService {
 public:
  // `deviceManager` is null when the smart-card service could not be opened
  // at start; the device steps are then skipped for the whole run.
  SpvService(config::Store* cfg, Database* db, devices::Manager* deviceManager, core::Logger& logger);

  void Startup(const core::AppContext& ctx);
  void Shutdown();

  // The context given at start-up (empty before).
  std::optional<core::AppContext> Context() const;

  // Cloud sync (spv_service_zarn.cpp). The sync service is set once, before
  // Startup; without one the operations answer as if it were idle.
  void SetSyncService(zarnsync::Service* s) { syncService_ = s; }
  zarnsync::SyncStatus GetZarnSyncStatus();
  void TriggerZarnSync();
  std::map<std::string, bool> GetZarnUploadCIFs();
  core::Status SetZarnUploadCIF(std::string cif, bool on);
  std::string GetZarnLastSync();
  core::Status SetZarnLastSync(std::string v);

 private:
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
  std::function<void()> cancelDevices_;
  WaitGroup wg_;
  std::vector<std::jthread> deviceTasks_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace norvane::app
