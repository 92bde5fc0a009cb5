#include "app/spv_service.h"

#include "devices/forwarder.h"

namespace norvane::app {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lk(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

SpvService::SpvService(config::Store* cfg, Database* db, devices::Manager* deviceManager, core::Logger& logger)
    : cfg_(cfg), db_(db), deviceManager_(deviceManager), logger_(logger) {}

std::optional<core::AppContext> SpvService::Context() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void SpvService::Startup(const core::AppContext& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  ctx_ = ctx;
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
  // The poller with its emitter, the upload service and the first
  // company-name resolution start here once they exist.
  startZarnSync(ctx);
}

void SpvService::Shutdown() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    cancel = cancelDevices_;
  }
  if (cancel) cancel();
  // The upload service stops here once it exists.
  stopZarnSync();
  if (db_) {
    if (auto st = db_->Close(); !st) NV_LOGF(logger_, "close database: {}", st.error().text());
  }
  wg_.Wait();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(deviceTasks_);
  }
  tasks.clear();  // both have ended; joined here
}

}  // namespace norvane::app
