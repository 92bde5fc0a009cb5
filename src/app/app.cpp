#include "app/app.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/api_service.h"
#include "app/environment.h"
#include "app/relocate.h"
#include "applog/applog.h"
#include "auth/auth_service.h"
#include "auth/token_store.h"
#include "config/config.h"
#include "core/files.h"
#include "core/paths.h"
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
  std::string cwd = core::pathToUtf8(fs::current_path(ec));
  shell::WindowOptions window;
  window.devtools = env.devtools;
  // Windows: the browser that shows the window keeps its profile here.
  window.browser = core::pathToUtf8(env.browser);
  window.browserProfile = core::pathToUtf8(env.dirs.data / "norvane" / "window");

  // Started by an update: the old process still holds the single-instance
  // lock until it has quit, so wait for it first.
  if (env.restartAfterPid) {
    // Not for the programs this one starts.
    unsetProcessVariable(updater::kRestartAfterPidEnv);
    updater::waitForProcessExit(*env.restartAfterPid, 120);
  }
  // What an update renamed aside goes once no process runs it (a copy still
  // in use stays for the next start).
  updater::removeReplacedExecutable(core::executablePath());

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
      auth::NewTokenStore({auth::NewSystemCredentialItem(NORVANE_APP_CREDENTIAL_ID, "tokens", std::chrono::seconds(3)),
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
