/*
 * Starts and stops the background work behind the UI facade and counts its own threads so that
 * shutdown can wait for them. Startup takes effect once, under mu_, and launches the device tasks,
 * poller, uploads, sync and name resolution in that order. Shutdown cancels or stops them first
 * and then waits on two counters, wg_ for the device tasks and resolutions_ for the detached name
 * threads. stopped_, guarded by mu_, keeps a new resolution from starting once Shutdown or the
 * destructor has set it.
 */
#include "app/spv_service.h"

#include <system_error>

#include "devices/forwarder.h"

namespace norvane::app {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lk(mu_);
  // Notifying under mu_ keeps a waiter from returning, and the object from being destroyed, before
  // notify_all has finished.
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

SpvService::SpvService(config::Store* cfg, Database* db, devices::Manager* deviceManager, core::Logger& logger,
                       applog::Log appLog)
    : cfg_(cfg), db_(db), deviceManager_(deviceManager), logger_(logger), appLog_(std::move(appLog)) {}

SpvService::~SpvService() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  if (cancelResolutions_) cancelResolutions_();
  resolutions_.Wait();
}

std::optional<core::AppContext> SpvService::Context() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void SpvService::Startup(const core::AppContext& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  ctx_ = ctx;
  upload::Service* uploads = nullptr;
  {
    std::lock_guard slk(settingsMu_);
    uploads = uploadService_;
  }
  if (uploads) uploads->SetContext(ctx);
  if (deviceManager_) {
    auto [devCtx, cancel] = ctx.ctx.withCancel();
    cancelDevices_ = cancel;
    auto queue = deviceManager_->Subscribe(32);
    wg_.Add(2);
    deviceTasks_.emplace_back([this, queue, app = ctx] {
      devices::ForwardEvents(*queue, app);
      wg_.Done();
    });
    deviceTasks_.emplace_back([this, devCtx] {
      (void)deviceManager_->Start(devCtx);
      wg_.Done();
    });
  }
  startPoller(ctx);
  if (uploads) uploads->Start();
  startZarnSync(ctx);
  auto [resolveCtx, cancelResolve] = ctx.ctx.withCancel();
  resolveCtx_ = resolveCtx;
  cancelResolutions_ = cancelResolve;
  startResolveLocked();
}

void SpvService::startResolveCIFLabels() {
  std::lock_guard lk(mu_);
  startResolveLocked();
}

void SpvService::startResolveLocked() {
  // None after shutdown: the object is about to go.
  if (stopped_) return;
  // Counted under mu_ before the thread exists, so a Wait after stopped_ is set cannot miss it; if
  // the thread cannot be created, the catch takes the count back.
  resolutions_.Add(1);
  try {
    std::thread([this] {
      resolveCIFLabels();
      resolutions_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    resolutions_.Done();
    NV_LOGF(logger_, "start company-name resolution: {}", e.what());
  }
}

void SpvService::Shutdown() {
  std::function<void()> cancel, cancelResolve;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Copied under the lock and called outside it, so a callback that needs mu_ cannot deadlock.
    cancel = cancelDevices_;
    cancelResolve = cancelResolutions_;
  }
  if (cancel) cancel();
  stopPollTasks();
  // A resolution waiting for its next attempt ends now.
  if (cancelResolve) cancelResolve();
  {
    std::lock_guard slk(settingsMu_);
    if (uploadService_) uploadService_->Stop();
  }
  stopZarnSync();
  // The database is Main's: it is closed there, after every user has stopped.
  wg_.Wait();
  resolutions_.Wait();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(deviceTasks_);
  }
  tasks.clear();  // both have ended; joined here
}

}  // namespace norvane::app
