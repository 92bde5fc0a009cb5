#pragma once
// The facade the UI calls for messages, devices and settings. Here: its
// lifecycle (Startup when the window starts, Shutdown at exit). The device
// manager, poller, upload and sync services join it as they are built.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "core/app_context.h"
#include "core/log.h"

#ifdef NORVANE_HAVE_DB
#include "db/store.h"
#endif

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

#ifdef NORVANE_HAVE_DB
using Database = db::Store;
#else
// Until the message database is part of the build.
struct Database {
  core::Status Close() { return {}; }
};
#endif

class SpvService {
 public:
  SpvService(config::Store* cfg, Database* db, core::Logger& logger);

  void Startup(const core::AppContext& ctx);
  void Shutdown();

  // The context given at start-up (empty before).
  std::optional<core::AppContext> Context() const;

 private:
  mutable std::mutex mu_;
  std::optional<core::AppContext> ctx_;
  config::Store* cfg_;
  Database* db_;
  // deviceManager_, poller_, uploadService_, syncService_ join here.
  core::Logger& logger_;
  std::function<void()> cancelDevices_;
  WaitGroup wg_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace norvane::app
