#pragma once
// The composition root: the command line, the start sequence, the shell's
// lifecycle callbacks and the objects bound to the UI.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/spv_service.h"
#include "applog/applog.h"
#include "core/app_context.h"
#include "core/error.h"
#include "core/log.h"
#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/single_instance.h"
#include "shellmenu/shellmenu.h"

namespace norvane::sagaexport {
class Service;
}
namespace norvane::auth {
class AuthService;
}
namespace norvane::api {
class ApiService;
}

namespace norvane::app {

using shellmenu::ConvertRequest;

struct CommandLine {
  bool serve = false;
  int port = 0;
  std::string serveInfo;
  bool help = false;
  bool version = false;
  std::vector<std::string> args;  // every argument after the program path
};
core::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);
std::string usage();

// A relative target is taken from `cwd` (the folder of the launch that
// carried it); an empty one stays empty.
ConvertRequest resolveRequest(ConvertRequest r, const std::string& cwd);

// The shell's four callbacks over the services.
class Lifecycle {
 public:
  Lifecycle(SpvService& spv, std::optional<ConvertRequest> pending, core::Logger& logger, applog::Log appLog = {});
  ~Lifecycle();

  void OnStartup(const core::AppContext& ctx);
  void OnDomReady(const core::AppContext& ctx);
  void OnShutdown(const core::AppContext& ctx);
  void OnSecondInstanceLaunch(const shell::LaunchRequest& launch);

  std::optional<ConvertRequest> Pending() const;

  // Starts the account service and gives the cloud API service the
  // context, before the facade starts.
  std::function<void(const core::AppContext&)> StartAccount;
  // Gives the export service the context, right after the facade starts.
  std::function<void(const core::AppContext&)> SetExportContext;
  // Gets the PDF compiler ready ahead of a PDF request from the command
  // line; set once the export service exists.
  std::function<void()> PrepareRenderer;
  // Releases what the export service holds, at shutdown.
  std::function<void()> ShutdownExport;
  // Closes the message database Main owns, once nothing that uses it runs.
  std::function<void()> CloseDatabase;

 private:
  SpvService& spv_;
  core::Logger& logger_;
  const applog::Log appLog_;
  mutable std::mutex mu_;
  std::optional<ConvertRequest> pending_;
  bool pageReady_ = false;  // OnDomReady has run: requests can be emitted
  std::optional<core::AppContext> ctx_;
  std::jthread warmup_;
};

// Declares the five bound objects (in their order) and binds their methods.
// With `testHooks`, also "Test.Emit(name, payload)" for the browser tests.
// `exporter` may be null (tests that bind only the shell's own objects).
void BindObjects(shell::Bridge& bridge, SpvService& spv, sagaexport::Service* exporter, shell::EventHub& hub,
                 bool testHooks);

// Binds the account's and the cloud API's operations (the access token
// itself stays native).
void BindCloudObjects(shell::Bridge& bridge, auth::AuthService* auth, api::ApiService* api);

// The entry point; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace norvane::app
