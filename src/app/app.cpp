#include "app/app.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/convert_cli.h"
#include "applog/applog.h"
#include "core/strings.h"
#include "config/config.h"
#include "devices/provider.h"
#include "devices/storage_pins.h"
#include "pdfexport/renderer.h"
#include "sagaexport/service.h"
#include "shell/desktop.h"
#include "shell/shell.h"
#include "storage/password_store.h"

namespace norvane::app {

namespace fs = std::filesystem;

std::string usage() {
  return "usage: norvane [--efactura-convert PATH | --efactura-pdf PATH]\n"
         "       norvane --serve [--port N] [--serve-info FILE]\n"
         "       norvane convert saga|pdf PATH [options]\n";
}

core::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.args = args;
  auto value = [&](std::size_t& i, std::string_view flag, std::string& out) -> core::Status {
    const std::string& a = args[i];
    if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
      out = a.substr(flag.size() + 1);
      return {};
    }
    if (i + 1 >= args.size()) return core::failf("{} needs a value", flag);
    out = args[++i];
    return {};
  };
  auto is = [](const std::string& a, std::string_view flag) {
    return a == flag || (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=');
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--serve") {
      cl.serve = true;
    } else if (is(a, "--port")) {
      std::string v;
      if (auto st = value(i, "--port", v); !st) return std::unexpected(st.error());
      int port = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535)
        return core::failf("--port: {} is not a port number (0 to 65535)", core::quote(v));
      cl.port = port;
    } else if (is(a, "--serve-info")) {
      if (auto st = value(i, "--serve-info", cl.serveInfo); !st) return std::unexpected(st.error());
      if (cl.serveInfo.empty()) return core::fail(std::string("--serve-info needs a file name"));
    } else if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == shellmenu::FlagConvert || a == shellmenu::FlagPDF) {
      ++i;  // its path, whatever it looks like
    }
    // Anything else is left alone (file managers and launchers add their own).
  }
  return cl;
}

convertRequest resolveRequest(convertRequest r, const std::string& cwd) {
  if (r.Target.empty() || cwd.empty()) return r;
  fs::path t(r.Target);
  if (t.is_relative()) r.Target = (fs::path(cwd) / t).lexically_normal().string();
  return r;
}

// ---- lifecycle ----------------------------------------------------------------

Lifecycle::Lifecycle(SpvService& spv, std::optional<convertRequest> pending, core::Logger& logger)
    : spv_(spv), logger_(logger), pending_(std::move(pending)) {}

Lifecycle::~Lifecycle() = default;

void Lifecycle::OnStartup(const core::AppContext& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  applog::SetContext(ctx);
  // The account service's Startup and the contexts of the cloud API and
  // update services go here, before the facade.
  spv_.Startup(ctx);
  if (SetExportContext) SetExportContext(ctx);
  std::optional<convertRequest> pending = Pending();
  if (pending && pending->Action == "pdf" && PrepareRenderer) {
    warmup_ = std::jthread([fn = PrepareRenderer] { fn(); });
  }
}

void Lifecycle::OnDomReady(const core::AppContext& ctx) {
  std::optional<convertRequest> req;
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

std::optional<convertRequest> Lifecycle::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// ---- bound objects --------------------------------------------------------------

void BindObjects(shell::Bridge& bridge, SpvService& spv, sagaexport::Service* exporter, shell::EventHub& hub,
                 bool testHooks) {
  (void)spv;
  bridge.AddObject("auth.AuthService");
  bridge.AddObject("api.ApiService");
  bridge.AddObject("updater.UpdateService");
  bridge.AddObject("main.SpvService");
  bridge.AddObject("sagaexport.Service");
  // Each service's operations are bound here as it lands, one line each:
  //   bridge.Bind("main.SpvService", "GetSettings", &spv, &SpvService::GetSettings);
  if (exporter) {
    using sagaexport::Service;
    const std::string e = "sagaexport.Service";
    bridge.Bind(e, "ScanPath", exporter, &Service::ScanPath);
    bridge.Bind(e, "ScanFolder", exporter, &Service::ScanFolder);
    bridge.Bind(e, "RefreshSummaries", exporter, &Service::RefreshSummaries);
    bridge.Bind(e, "Generate", exporter, &Service::Generate);
    bridge.Bind(e, "GeneratePDF", exporter, &Service::GeneratePDF);
    bridge.Bind(e, "PickFolder", exporter, &Service::PickFolder);
    bridge.Bind(e, "RevealFile", exporter, &Service::RevealFile);
    bridge.Bind(e, "PrepareRenderer", exporter, &Service::PrepareRenderer);
    bridge.Bind(e, "IncasariSettings", exporter, &Service::IncasariSettings);
    bridge.Bind(e, "SaveIncasariSettings", exporter, &Service::SaveIncasariSettings);
    bridge.Bind(e, "SetGenereazaIncasari", exporter, &Service::SetGenereazaIncasari);
  }

  if (testHooks) {
    bridge.AddObject("test.Test");
    bridge.Bind("test.Test", "Emit", [&hub](std::string name, shell::json payload) {
      hub.Emit(name, payload);
    });
  }
}

// ---- entry point ----------------------------------------------------------------

int Main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "convert")
    return RunConvertCLI(std::vector<std::string>(args.begin() + 1, args.end()));

  auto cl = parseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "norvane: %s\n%s", cl.error().text().c_str(), usage().c_str());
    return 2;
  }
  if (cl->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (cl->version) {
    std::puts("norvane " NORVANE_VERSION);
    return 0;
  }

  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  shell::WindowOptions window;

  // A launch while another instance runs hands its request over and ends.
  std::unique_ptr<shell::SingleInstance> instance;
  if (auto si = shell::SingleInstance::Acquire(window.singleInstanceId, {args, cwd}); !si) {
    // Another instance runs but did not take the launch: starting anyway
    // would open the same database twice.
    if (si.error().is(shell::ErrHandOff)) {
      std::fprintf(stderr, "norvane: another instance is running and did not take this launch: %s\n",
                   si.error().text().c_str());
      return 1;
    }
    std::fprintf(stderr, "norvane: single instance: %s (continuing without it)\n", si.error().text().c_str());
  } else if (!*si) {
    return 0;
  } else {
    instance = std::move(*si);
  }

  if (!cl->serve) {
    if (auto st = shell::CheckDisplay(); !st) {
      std::fprintf(stderr, "norvane: %s\n", st.error().text().c_str());
      return 1;
    }
  }

  // The start sequence.
  applog::Init();
  core::Logger& logger = core::Logger::standard();

  auto cfg = config::Store::NewStore(logger);
  if (!cfg) {
    std::fprintf(stderr, "failed to init config: %s\n", cfg.error().text().c_str());
    return 1;
  }

  auto dbr = db::Store::NewStore((*cfg)->ConfigDir());
  if (!dbr) {
    std::fprintf(stderr, "failed to init database: %s\n", dbr.error().text().c_str());
    return 1;
  }
  std::unique_ptr<Database> database = std::move(*dbr);

  std::shared_ptr<storage::PasswordStore> pins = storage::NewSQLitePasswordStore(*database);

  // Without the smart-card service there is no device manager for this run.
  std::unique_ptr<devices::Manager> deviceManager;
  if (auto provider = devices::NewPCSCProvider(&logger); !provider) {
    NV_LOGF(logger, "PC/SC provider init failed (will retry): {}", provider.error().text());
  } else {
    deviceManager = std::make_unique<devices::Manager>(
        std::shared_ptr<devices::Provider>(std::move(*provider)),
        std::make_shared<devices::StoragePasswordStore>(*pins), **cfg, logger);
  }

  // The account, cloud, update, upload and sync services are built here as
  // they land.

  auto renderer = std::make_shared<pdfexport::Renderer>();
  sagaexport::Service exporter(logger, renderer, cfg->get());
  exporter.SetRevealer([](const std::string& path) { return shell::RevealInFileManager(path); });

  std::optional<convertRequest> pending = shellmenu::convertRequestFromArgs(args);
  if (pending) pending = resolveRequest(*pending, cwd);

  if (auto st = shellmenu::Register(); !st) NV_LOGF(logger, "shell menu registration failed: {}", st.error().text());

  // The poller is built here, with the upload service's queue.

  SpvService spv(cfg->get(), database.get(), deviceManager.get(), logger);

  shell::Bridge bridge;
  shell::EventHub hub;
  const char* hooks = std::getenv("NORVANE_TEST_HOOKS");
  BindObjects(bridge, spv, &exporter, hub, hooks && std::string_view(hooks) == "1");

  Lifecycle life(spv, pending, logger);
  life.SetExportContext = [&exporter](const core::AppContext& c) { exporter.SetContext(c); };
  life.PrepareRenderer = [&exporter] { exporter.PrepareRenderer(); };
  life.ShutdownExport = [&exporter] { exporter.Shutdown(); };

  shell::RunOptions opts;
  opts.window = window;
  opts.serve = cl->serve;
  opts.port = cl->port;
  opts.serveInfo = cl->serveInfo;
  opts.assets = &shell::Assets::Embedded();
  opts.callbacks.OnStartup = [&](const core::AppContext& c) { life.OnStartup(c); };
  opts.callbacks.OnDomReady = [&](const core::AppContext& c) { life.OnDomReady(c); };
  opts.callbacks.OnShutdown = [&](const core::AppContext& c) { life.OnShutdown(c); };
  opts.callbacks.OnSecondInstanceLaunch = [&](const shell::LaunchRequest& l) { life.OnSecondInstanceLaunch(l); };

  auto st = shell::Run(opts, bridge, hub, instance.get());
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace norvane::app
