// The shell's lifecycle callbacks over the services: start-up, the page
// loaded, shutdown, and a second launch.
#include "app/app.h"

namespace norvane::app {

Lifecycle::Lifecycle(SpvService& spv, std::optional<ConvertRequest> pending, core::Logger& logger, applog::Log appLog)
    : spv_(spv), logger_(logger), appLog_(std::move(appLog)), pending_(std::move(pending)) {}

Lifecycle::~Lifecycle() = default;

void Lifecycle::OnStartup(const core::AppContext& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  appLog_.SetContext(ctx);
  // The update service's context goes here too, before the facade.
  if (StartAccount) StartAccount(ctx);
  spv_.Startup(ctx);
  if (SetExportContext) SetExportContext(ctx);
  std::optional<ConvertRequest> pending = Pending();
  if (pending && pending->Action == "pdf" && PrepareRenderer) {
    warmup_ = std::jthread([fn = PrepareRenderer] { fn(); });
  }
}

void Lifecycle::OnDomReady(const core::AppContext& ctx) {
  std::optional<ConvertRequest> req;
  {
    std::lock_guard lk(mu_);
    req.swap(pending_);
    pageReady_ = true;
  }
  if (req) ctx.Emit("efactura:convert", *req);
}

void Lifecycle::OnShutdown(const core::AppContext&) {
  spv_.Shutdown();
  if (warmup_.joinable()) warmup_.join();
  if (ShutdownExport) ShutdownExport();
  if (CloseDatabase) CloseDatabase();
}

void Lifecycle::OnSecondInstanceLaunch(const shell::LaunchRequest& launch) {
  std::optional<core::AppContext> ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  if (!ctx) return;
  if (ctx->dialogs) ctx->dialogs->ShowWindow();
  auto req = shellmenu::convertRequestFromArgs(launch.args);
  if (!req) return;
  {
    // Before any page listens (no browser has opened the event stream yet),
    // the request waits for it, as the first launch's own does.
    std::lock_guard lk(mu_);
    if (!pageReady_) {
      pending_ = resolveRequest(*req, launch.cwd);
      return;
    }
  }
  ctx->Emit("efactura:convert", resolveRequest(*req, launch.cwd));
}

std::optional<ConvertRequest> Lifecycle::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace norvane::app
