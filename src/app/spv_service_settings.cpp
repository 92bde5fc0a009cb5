// The settings screens' operations of the facade: PKCS#11 and polling,
// the personal code, logging, the downloads folder and its relocation, store
// certificates, starting with the session, and the upload status.
#include <nlohmann/json.hpp>

#include "app/spv_service.h"
#include "app/user_texts.h"
#include "applog/applog.h"
#include "autostart/autostart.h"
#include "core/files.h"
#include "shell/bridge.h"
#include "shell/desktop.h"
#include "updater/updater.h"

namespace norvane::app {

using nlohmann::json;

// Reads and writes the settings behind the screens, moves or opens the downloads folder, tests
// store certificates and binds these operations to the bridge by name. Values set from outside,
// such as the options, the upload service and the name resolver, are shared under settingsMu_;
// methods copy what they need and release the lock before slow work. Saving a setting that can
// change the personal code also starts a new name resolution. BindSettings comes last and connects
// an existing service, with the updater if there is one.
spv::Endpoints SpvService::endpoints() {
  std::lock_guard lk(settingsMu_);
  return settingsOpts_.endpoints;
}

void SpvService::SetSettingsOptions(SettingsOptions o) {
  std::lock_guard lk(settingsMu_);
  settingsOpts_ = std::move(o);
}

void SpvService::SetUploadService(upload::Service* s) {
  std::lock_guard lk(settingsMu_);
  uploadService_ = s;
}

void SpvService::SetCompanyNameResolver(std::function<void()> fn) {
  std::lock_guard lk(settingsMu_);
  resolveNames_ = std::move(fn);
}

Relocator& SpvService::relocator() {
  std::lock_guard lk(settingsMu_);
  // Made on first use and then kept, so every move and recovery goes through one object. It gets
  // the same downloads gate that AttachPoller gives the poller. The lock covers only the creation,
  // not the work done through the returned reference.
  if (!relocator_) relocator_ = std::make_unique<Relocator>(*cfg_, *db_, logger_, &downloadsGate_);
  return *relocator_;
}

void SpvService::resolveCompanyNamesAsync() {
  std::lock_guard lk(settingsMu_);
  if (!resolveNames_) return;
  // Finished tasks are joined here so the list stays short.
  std::erase_if(nameTasks_, [](std::jthread& t) { return !t.joinable(); });
  // The task holds its own copy of the function, so a later SetCompanyNameResolver does not affect
  // one already running.
  nameTasks_.emplace_back([fn = resolveNames_] { fn(); });
}

// ---- PKCS#11, polling, the personal code -----------------------------------------

json SpvService::GetSettings() {
  config::PKCS11Settings p = cfg_->GetPKCS11Settings();
  json o = json::object();
  if (!p.ModulePath.empty()) o["module_path"] = p.ModulePath;
  if (!p.ConfigPath.empty()) o["config_path"] = p.ConfigPath;
  // Tests whether a slot is set, not its value, so slot 0 is reported. The two polling numbers are
  // left out when they are 0.
  if (p.Slot) o["slot"] = *p.Slot;
  if (p.PollDays != 0) o["poll_days"] = p.PollDays;
  if (p.PollIntervalMinutes != 0) o["poll_interval_minutes"] = p.PollIntervalMinutes;
  if (!p.PersonalCNP.empty()) o["personal_cnp"] = p.PersonalCNP;
  return json{{"pkcs11", o}};
}

namespace {

// A JSON number as an integer, its fraction dropped; out-of-range values
// are clamped rather than wrapped.
int truncatedInt(const json& v) {
  double d = v.get<double>();
  // Only NaN differs from itself. It must be caught first, since it fails both range tests below
  // and converting it to int is undefined.
  if (!(d == d)) return 0;
  // The limits are tested before the cast because an out-of-range double has no defined int value.
  // 3000000000 gives 2147483647, while 7.9 gives 7 and -7.9 gives -7.
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

}  // namespace

core::Status SpvService::SavePKCS11Settings(json settings) {
  if (!settings.is_object()) return core::failf("invalid settings format");
  // Starts from the stored settings, so a key that is absent or has the wrong type keeps its old
  // value. An empty string is still a string and clears the field.
  config::PKCS11Settings s = cfg_->GetPKCS11Settings();
  auto text = [&](const char* key, std::string& out) {
    if (auto it = settings.find(key); it != settings.end() && it->is_string()) out = it->get<std::string>();
  };
  auto number = [&](const char* key, auto&& set) {
    if (auto it = settings.find(key); it != settings.end() && it->is_number()) set(truncatedInt(*it));
  };
  text("module_path", s.ModulePath);
  text("config_path", s.ConfigPath);
  number("slot", [&](int v) { s.Slot = v; });
  number("poll_days", [&](int v) { s.PollDays = v; });
  number("poll_interval_minutes", [&](int v) { s.PollIntervalMinutes = v; });
  text("personal_cnp", s.PersonalCNP);
  RETURN_IF_ERROR(cfg_->UpdatePKCS11Settings(s));
  // Runs after the save because the resolution reads the personal code from the configuration;
  // started earlier, it could still see the old one.
  resolveCompanyNamesAsync();
  return {};
}

core::Status SpvService::SavePersonalCNP(const std::string& cnp) {
  RETURN_IF_ERROR(cfg_->UpdatePersonalCNP(cnp));
  resolveCompanyNamesAsync();
  return {};
}

bool SpvService::GetAutoPollEnabled() {
  return cfg_->GetAutoPollEnabled();
}
core::Status SpvService::SetAutoPollEnabled(bool on) {
  return cfg_->SetAutoPollEnabled(on);
}
bool SpvService::GetDebugLogging() {
  return appLog_.IsEnabled();
}
void SpvService::SetDebugLogging(bool on) {
  appLog_.SetEnabled(on);
}

// ---- the downloads folder -------------------------------------------------------------

json SpvService::GetDownloadsLocation() {
  std::string path = cfg_->DownloadsDir(), def = cfg_->DefaultDownloadsDir();
  // Both paths go through cleanPath before the comparison, so a mere difference in spelling that
  // it evens out does not make the folder look changed. The paths returned are the uncleaned ones.
  return json{{"path", path}, {"is_default", cleanPath(path) == cleanPath(def)}, {"default", def}};
}

// Only returns the choice; nothing is saved or moved until ChangeDownloadsDir is called with it.
// The dialog opens at the current folder.
core::Result<std::string> SpvService::PickDownloadsDir() {
  auto ctx = Context();
  if (!ctx || !ctx->dialogs)
    return core::fail(core::Error::wrap("dialog error", core::Error("no window to show the dialog in")));
  core::DirectoryDialogOptions o{"Alege folderul pentru fișiere", cfg_->DownloadsDir()};
  auto r = ctx->dialogs->ChooseDirectory(o);
  if (!r) return core::fail(core::Error::wrap("dialog error", r.error()));
  return *r;
}

core::Status SpvService::ChangeDownloadsDir(const std::string& path) {
  auto ctx = Context();
  // Stays empty when there is no application context; the move is then requested without progress
  // events.
  Relocator::ProgressFn progress;
  if (ctx) {
    progress = [ctx](const RelocationProgress& p) {
      ctx->Emit("downloads-move-progress", json{{"done", p.done}, {"total", p.total}});
    };
  }
  return relocator().ChangeDownloadsDir(path, progress);
}

core::Status SpvService::RecoverRelocation() {
  return relocator().Recover();
}

core::Status SpvService::OpenDownloadsDir() {
  std::string dir = cfg_->DownloadsDir();
  // The folder may not exist before the first download, and there would be nothing to open. It is
  // created for the owner alone.
  RETURN_IF_ERROR(core::makeDirs(dir, std::filesystem::perms(0700)));
  return shell::OpenWithDefaultApp(dir);
}

// ---- store certificates ----------------------------------------------------------------

core::Result<std::vector<spv::StoreCertInfo>> SpvService::ListStoreCerts() {
  return spv::ListStoreCerts(endpoints());
}
std::map<std::string, bool> SpvService::GetEnabledSoftCerts() {
  return cfg_->GetEnabledSoftCerts();
}

core::Status SpvService::SetSoftCertEnabled(const std::string& thumbprint, bool on) {
  if (thumbprint.empty()) return core::failf("thumbprint required");
  return cfg_->SetSoftCertEnabled(thumbprint, on);
}

bool SpvService::HasEnabledSoftCerts() {
  // The values must be looked at, not just the size of the map, since a certificate that was
  // switched off can be listed with false.
  for (const auto& [t, on] : cfg_->GetEnabledSoftCerts())
    if (on) return true;
  return false;
}

core::Result<std::string> SpvService::TestSoftCertConnection() {
  appLog_.Info("SoftCert", "Starting software certificate discovery test");
  return spv::TestSoftCertConnection(endpoints(), &logger_, appLog_);
}

core::Result<std::string> SpvService::TestSoftCertWithCert(std::string thumbprint) {
  appLog_.Info("SoftCert", "Testing connection with cert {}", thumbprint);
  return spv::TestSoftCertWithStoreCert(endpoints(), thumbprint, &logger_, appLog_);
}

// ---- starting with the session -----------------------------------------------------------

bool SpvService::GetAutoStartSupported() {
  return true;
}

core::Result<bool> SpvService::GetAutoStartEnabled() {
  std::filesystem::path dir;
  {
    std::lock_guard lk(settingsMu_);
    // Only the path is copied under the lock; the check itself runs after it is released, so other
    // settings calls need not wait for it.
    dir = settingsOpts_.userConfigDir;
  }
  if (dir.empty()) return core::failf("no configuration folder set");
  return autostart::IsEnabled(dir);
}

core::Status SpvService::SetAutoStartEnabled(bool on) {
  SettingsOptions o;
  {
    std::lock_guard lk(settingsMu_);
    o = settingsOpts_;
  }
  if (o.userConfigDir.empty()) return core::failf("no configuration folder set");
  // The fallback to the running program changes only the local copy, so the stored options keep
  // their empty path and the question is asked anew each time.
  if (o.executable.empty()) o.executable = core::executablePath();
  return autostart::SetEnabled(o.userConfigDir, on, o.executable);
}

// ---- forwarding --------------------------------------------------------------------------

upload::UploadStatus SpvService::GetUploadStatus() {
  upload::Service* s;
  {
    std::lock_guard lk(settingsMu_);
    s = uploadService_;
  }
  // Without an upload service a default status is returned. The pointer is not owned, so the
  // service must stay alive while it is set here.
  return s ? s->GetStatus() : upload::UploadStatus{};
}

}  // namespace norvane::app

namespace norvane::app {

// The strings are the names callers use, so renaming a C++ method must leave them as they are. The
// bridge gets plain pointers, so both objects must outlive its calls. Without an updater, none of
// its methods are bound.
void BindSettings(shell::Bridge& bridge, SpvService& spv, updater::UpdateService* updates) {
  const std::string o = "main.SpvService";
  auto* s = &spv;
  using S = SpvService;
  bridge.Bind(o, "GetSettings", s, &S::GetSettings);
  bridge.Bind(o, "SavePKCS11Settings", s, &S::SavePKCS11Settings);
  bridge.Bind(o, "SavePersonalCNP", s, &S::SavePersonalCNP);
  bridge.Bind(o, "GetAutoPollEnabled", s, &S::GetAutoPollEnabled);
  bridge.Bind(o, "SetAutoPollEnabled", s, &S::SetAutoPollEnabled);
  bridge.Bind(o, "GetDebugLogging", s, &S::GetDebugLogging);
  bridge.Bind(o, "SetDebugLogging", s, &S::SetDebugLogging);
  bridge.Bind(o, "GetDownloadsLocation", s, &S::GetDownloadsLocation);
  bridge.Bind(o, "PickDownloadsDir", s, &S::PickDownloadsDir);
  bridge.Bind(o, "ChangeDownloadsDir", s, &S::ChangeDownloadsDir);
  bridge.Bind(o, "OpenDownloadsDir", s, &S::OpenDownloadsDir);
  bridge.Bind(o, "ListStoreCerts", s, &S::ListStoreCerts);
  bridge.Bind(o, "GetEnabledSoftCerts", s, &S::GetEnabledSoftCerts);
  bridge.Bind(o, "SetSoftCertEnabled", s, &S::SetSoftCertEnabled);
  bridge.Bind(o, "HasEnabledSoftCerts", s, &S::HasEnabledSoftCerts);
  bridge.Bind(o, "TestSoftCertConnection", s, &S::TestSoftCertConnection);
  bridge.Bind(o, "TestSoftCertWithCert", s, &S::TestSoftCertWithCert);
  bridge.Bind(o, "GetAutoStartSupported", s, &S::GetAutoStartSupported);
  bridge.Bind(o, "GetAutoStartEnabled", s, &S::GetAutoStartEnabled);
  bridge.Bind(o, "SetAutoStartEnabled", s, &S::SetAutoStartEnabled);
  bridge.Bind(o, "GetUploadStatus", s, &S::GetUploadStatus);

  if (updates) {
    using U = updater::UpdateService;
    const std::string u = "updater.UpdateService";
    bridge.Bind(u, "GetCurrentVersion", updates, &U::GetCurrentVersion);
    bridge.Bind(u, "CheckForUpdates", updates, &U::CheckForUpdates);
    bridge.Bind(u, "GetLatestVersion", updates, &U::GetLatestVersion);
    bridge.Bind(u, "GetUpdateInfo", updates, &U::GetUpdateInfo);
    // Bound through a lambda, unlike its neighbours, so that a failure passes through forUser
    // before it reaches the caller.
    bridge.Bind(u, "ApplyUpdate", [updates]() -> core::Status {
      if (auto st = updates->ApplyUpdate(); !st) return core::fail(forUser(st.error()));
      return {};
    });
    bridge.Bind(u, "RestartApp", updates, &U::RestartApp);
  }
}

}  // namespace norvane::app
