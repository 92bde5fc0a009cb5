#include "app/app.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "api/api_service.h"
#include "app/environment.h"
#include "app/relocate.h"
#include "applog/applog.h"
#include "auth/auth_service.h"
#include "auth/token_store.h"
#include "config/config.h"
#include "core/files.h"
#include "core/strings.h"
#include "devices/provider.h"
#include "pdfexport/renderer.h"
#include "sagaexport/cli.h"
#include "sagaexport/service.h"
#include "shell/desktop.h"
#include "shell/shell.h"
#include "storage/password_store.h"
#include "storage/protect.h"
#include "updater/updater.h"
#include "upload/service.h"
#include "zarnsync/service.h"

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
      if (cl.serveInfo.empty()) return core::failf("--serve-info needs a file name");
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

ConvertRequest resolveRequest(ConvertRequest r, const std::string& cwd) {
  if (r.Target.empty() || cwd.empty()) return r;
  fs::path t(r.Target);
  if (t.is_relative()) r.Target = (fs::path(cwd) / t).lexically_normal().string();
  return r;
}

// ---- lifecycle ----------------------------------------------------------------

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

// ---- bound objects --------------------------------------------------------------

void BindObjects(shell::Bridge& bridge, SpvService& spv, sagaexport::Service* exporter, shell::EventHub& hub,
                 bool testHooks) {
  bridge.AddObject("auth.AuthService");
  bridge.AddObject("api.ApiService");
  bridge.AddObject("updater.UpdateService");
  bridge.AddObject("main.SpvService");
  bridge.AddObject("sagaexport.Service");
  // Each service's operations are bound here as it lands, one line each:
  //   bridge.Bind("main.SpvService", "GetSettings", &spv, &SpvService::GetSettings);
  {
    const std::string s = "main.SpvService";
    // Polls.
    bridge.Bind(s, "SyncAll", &spv, &SpvService::SyncAll);
    bridge.Bind(s, "SyncDevice", &spv, &SpvService::SyncDevice);
    bridge.Bind(s, "FetchMaxDevice", &spv, &SpvService::FetchMaxDevice);
    bridge.Bind(s, "FetchMaxCIF", &spv, &SpvService::FetchMaxCIF);
    bridge.Bind(s, "GetLastPollTime", &spv, &SpvService::GetLastPollTime);
    bridge.Bind(s, "IsPollRunning", &spv, &SpvService::IsPollRunning);
    bridge.Bind(s, "NotifyFrontendReady", &spv, &SpvService::NotifyFrontendReady);
    // Tokens, messages, documents and companies.
    bridge.Bind(s, "ListDevices", &spv, &SpvService::ListDevices);
    bridge.Bind(s, "StorePassword", &spv, &SpvService::StorePassword);
    bridge.Bind(s, "SetFriendlyName", &spv, &SpvService::SetFriendlyName);
    bridge.Bind(s, "SearchMessages", &spv, &SpvService::SearchMessages);
    bridge.Bind(s, "GetUniqueCIFs", &spv, &SpvService::GetUniqueCIFs);
    bridge.Bind(s, "GetUniqueMonths", &spv, &SpvService::GetUniqueMonths);
    bridge.Bind(s, "GetUniqueTypes", &spv, &SpvService::GetUniqueTypes);
    bridge.Bind(s, "GetMessagePDF", &spv, &SpvService::GetMessagePDF);
    bridge.Bind(s, "SaveFileAs", &spv, &SpvService::SaveFileAs);
    bridge.Bind(s, "OpenFile", &spv, &SpvService::OpenFile);
    bridge.Bind(s, "GetCIFsWithLabels", &spv, &SpvService::GetCIFsWithLabels);
    bridge.Bind(s, "SetCIFLabel", &spv, &SpvService::SetCIFLabel);
    bridge.Bind(s, "RemoveCompany", &spv, &SpvService::RemoveCompany);
    bridge.Bind(s, "RestoreCompany", &spv, &SpvService::RestoreCompany);
    bridge.Bind(s, "IgnoredCompanies", &spv, &SpvService::IgnoredCompanies);
    const std::string o = "main.SpvService";
    bridge.Bind(o, "GetZarnSyncStatus", &spv, &SpvService::GetZarnSyncStatus);
    bridge.Bind(o, "TriggerZarnSync", &spv, &SpvService::TriggerZarnSync);
    bridge.Bind(o, "GetZarnUploadCIFs", &spv, &SpvService::GetZarnUploadCIFs);
    bridge.Bind(o, "SetZarnUploadCIF", &spv, &SpvService::SetZarnUploadCIF);
    bridge.Bind(o, "GetZarnLastSync", &spv, &SpvService::GetZarnLastSync);
    bridge.Bind(o, "SetZarnLastSync", &spv, &SpvService::SetZarnLastSync);
  }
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
    bridge.Bind("test.Test", "Emit",
                [&hub](const std::string& name, const shell::json& payload) { hub.Emit(name, payload); });
  }
}

void BindCloudObjects(shell::Bridge& bridge, auth::AuthService* auth, api::ApiService* api) {
  if (auth) {
    using auth::AuthService;
    bridge.Bind("auth.AuthService", "IsLoggedIn", auth, &AuthService::IsLoggedIn);
    bridge.Bind("auth.AuthService", "Login", auth, &AuthService::Login);
    bridge.Bind("auth.AuthService", "Logout", auth, &AuthService::Logout);
  }
  if (api) {
    bridge.Bind("api.ApiService", "GetMe", api, &api::ApiService::GetMe);
    bridge.Bind("api.ApiService", "GetApp", api, &api::ApiService::GetApp);
  }
}

// ---- entry point ----------------------------------------------------------------

int Main(const std::vector<std::string>& args) {
  const Environment env = readProcessEnvironment();
  if (!args.empty() && args[0] == "convert") {
    return sagaexport::RunConvert(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr,
                                  {.typstPath = env.typst, .configDir = env.dirs.config / "norvane"});
  }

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
    std::printf("norvane %s\n", updater::CurrentVersion().c_str());
    return 0;
  }

  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  shell::WindowOptions window;
  window.devtools = env.devtools;

  // Started by an update: the old process still holds the single-instance
  // lock until it has quit, so wait for it first.
  if (env.restartAfterPid) {
    // Not for the programs this one starts.
    ::unsetenv(updater::kRestartAfterPidEnv);
    updater::waitForProcessExit(*env.restartAfterPid, 120);
  }

  // A launch while another instance runs hands its request over and ends.
  std::unique_ptr<shell::SingleInstance> instance;
  if (auto si = shell::SingleInstance::Acquire(window.singleInstanceId, {args, cwd}, env.runtimeDir); !si) {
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
  const applog::Log appLog = applog::Log::Open(env.dirs.home);
  core::Logger& logger = core::Logger::standard();

  auto cfg = config::Store::NewStoreAt(env.dirs.config / "norvane", logger);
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

  // A downloads-folder move cut short in an earlier run is finished before
  // anything reads the stored paths.
  if (auto st = Relocator(**cfg, *database, logger).Recover(); !st)
    NV_LOGF(logger, "downloads location: recovery failed: {}", st.error().text());

  std::shared_ptr<devices::PasswordStore> pins = storage::NewSQLitePasswordStore(*database, env.dirs.data);

  // Without the smart-card service there is no device manager for this run.
  std::unique_ptr<devices::Manager> deviceManager;
  if (auto provider = devices::NewPCSCProvider(&logger); !provider) {
    NV_LOGF(logger, "PC/SC provider init failed (will retry): {}", provider.error().text());
  } else {
    deviceManager = std::make_unique<devices::Manager>(std::shared_ptr<devices::Provider>(std::move(*provider)), pins,
                                                       **cfg, logger, devices::kDefaultPollInterval, appLog);
  }

  updater::Options updOpts;
  updOpts.hostURL = env.updateURL.empty() ? updater::DefaultHostURL() : env.updateURL;
  updOpts.devBuild = env.devBuild.value_or(updater::DevBuildDefault());
  updOpts.caFile = env.spv.extraCAFile;
  if (cl->serve) {
    // A restarted server comes back the way it was started.
    updOpts.restartArgs = {"--serve", "--port", std::to_string(cl->port)};
    if (!cl->serveInfo.empty()) updOpts.restartArgs.insert(updOpts.restartArgs.end(), {"--serve-info", cl->serveInfo});
  }
  updater::UpdateService updates(updOpts);

  upload::Options uplOpts;
  uplOpts.caFile = env.spv.extraCAFile;
  if (env.uploadInterval) uplOpts.scanInterval = *env.uploadInterval;
  fs::path uploadIni = core::executablePath().parent_path() / "config.ini";
  upload::Service uploads(database.get(), logger, uploadIni, uplOpts);
  // The account, cloud API and sync services.
  const bool testHooks = env.testHooks;
  std::shared_ptr<spv::HttpClient> cloudHTTP;
  if (auto c = zarn::newHTTPClient(env.spv.extraCAFile); c)
    cloudHTTP = *c;
  else
    NV_LOGF(logger, "zarn: http client: {}", c.error().text());
  auth::AuthService::Options authOpts;
  authOpts.identityURL = env.zarnAuthURL;
  authOpts.http = cloudHTTP;
  authOpts.appLog = appLog;
  authOpts.store =
      auth::NewTokenStore({auth::NewSecretServiceItem(NORVANE_APP_CREDENTIAL_ID, "tokens", std::chrono::seconds(3)),
                           storage::NewUserDataProtector(storage::defaultProtectorOptions(env.dirs.data)),
                           env.dirs.data / "norvane" / "tokens.sealed"});
  if (env.loginWait) authOpts.callbackWait = *env.loginWait;
  auth::AuthService authService(std::move(authOpts));
  api::ApiService apiService(&authService, {env.zarnApiURL, cloudHTTP, appLog});
  zarnsync::Service::Options syncOpts;
  syncOpts.apiURL = env.zarnApiURL;
  syncOpts.http = cloudHTTP;
  syncOpts.appLog = appLog;
  if (env.syncPause) syncOpts.pause = *env.syncPause;
  zarnsync::Service syncService(&authService, cfg->get(), database.get(), logger, syncOpts);

  pdfexport::Renderer::Options renderOpts;
  renderOpts.typstPath = env.typst;
  auto renderer = std::make_shared<pdfexport::Renderer>(renderOpts);
  sagaexport::Service exporter(logger, renderer, cfg->get());
  exporter.SetRevealer([](const std::string& path) { return shell::RevealInFileManager(path); });

  std::optional<ConvertRequest> pending = shellmenu::convertRequestFromArgs(args);
  if (pending) pending = resolveRequest(*pending, cwd);

  if (auto st = shellmenu::Register(env.dirs.data); !st)
    NV_LOGF(logger, "shell menu registration failed: {}", st.error().text());

  SpvService spv(cfg->get(), database.get(), deviceManager.get(), logger, appLog);
  spv.SetSettingsOptions({env.dirs.config, core::executablePath(), env.spv});
  spv.SetUploadService(&uploads);
  // A changed personal code or token setting may name new companies.
  spv.SetCompanyNameResolver([&spv] { spv.resolveCIFLabels(); });
  // Built after the facade so that its loop, which emits through the facade,
  // has ended before the facade goes away.
  spv::Poller poller(deviceManager.get(), **cfg, database.get(), logger, env.spv, appLog);
  poller.SetUploadQueue([&uploads](const std::string& p) { uploads.QueueFile(p); });
  spv.AttachPoller(&poller);
  spv.SetHistoryRequest([&poller](const std::string& cif) { poller.RequestHistory(cif); });
  // New messages may bring companies without a name yet.
  spv.AddHistoryListener([&spv] { spv.startResolveCIFLabels(); });
  spv.AddHistoryListener([&spv] { spv.TriggerZarnSync(); });
  spv.SetSyncService(&syncService);

  shell::Bridge bridge;
  shell::EventHub hub;
  BindObjects(bridge, spv, &exporter, hub, testHooks);
  BindSettings(bridge, spv, &updates);
  BindCloudObjects(bridge, &authService, &apiService);

  Lifecycle life(spv, pending, logger, appLog);
  life.StartAccount = [&authService, &apiService](const core::AppContext& c) {
    authService.Startup(c);
    apiService.SetContext(c);
  };
  life.SetExportContext = [&exporter](const core::AppContext& c) { exporter.SetContext(c); };
  life.PrepareRenderer = [&exporter] { exporter.PrepareRenderer(); };
  life.ShutdownExport = [&exporter] { exporter.Shutdown(); };
  life.CloseDatabase = [&database, &logger] {
    if (auto st = database->Close(); !st) NV_LOGF(logger, "close database: {}", st.error().text());
  };

  shell::RunOptions opts;
  opts.window = window;
  opts.serve = cl->serve;
  opts.port = cl->port;
  opts.serveInfo = cl->serveInfo;
  opts.assets = &shell::Assets::Embedded();
  opts.callbacks.OnStartup = [&](const core::AppContext& c) {
    updates.Startup(c);
    life.OnStartup(c);
  };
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
