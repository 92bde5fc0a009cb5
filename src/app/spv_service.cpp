#include "app/spv_service.h"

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

SpvService::SpvService(config::Store* cfg, Database* db, core::Logger& logger)
    : cfg_(cfg), db_(db), logger_(logger) {}

std::optional<core::AppContext> SpvService::Context() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void SpvService::Startup(const core::AppContext& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  ctx_ = ctx;
  // The device manager and its event forwarder, the poller with its emitter,
  // the upload and sync services and the first company-name resolution
  // start here once they exist; without a device manager there is nothing
  // to cancel or wait for.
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
  // Upload and sync services stop here once they exist.
  if (db_) {
    if (auto st = db_->Close(); !st) NV_LOGF(logger_, "close database: {}", st.error().text());
  }
  wg_.Wait();
}

}  // namespace norvane::app
