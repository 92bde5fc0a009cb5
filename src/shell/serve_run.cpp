/*
 * Runs the HTTP transport from bind to shutdown on the calling thread, which sleeps in waitForQuit
 * while other threads answer requests. Callers learn the address from the printed line or from the
 * optional info file, which is removed again at the end. RunServe is the plain case, with dialogs
 * that refuse every file choice and turn Quit into requestQuit; serveUntilQuit also takes other
 * dialogs and a hook around the wait.
 */
#include <cstdio>
#include <filesystem>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "shell/quit_signal.h"
#include "shell/serve.h"
#include "shell/serve_run.h"
#include "shell/shell.h"

namespace norvane::shell {

namespace {

class ServeDialogs : public core::Dialogs {
 public:
  core::Result<std::string> SaveFile(const core::SaveDialogOptions&) override { return unavailable(); }
  core::Result<std::string> ChooseDirectory(const core::DirectoryDialogOptions&) override { return unavailable(); }
  core::Result<std::string> OpenFile(const core::OpenDialogOptions&) override { return unavailable(); }
  void Quit() override { requestQuit(); }

 private:
  static core::Result<std::string> unavailable() {
    return core::failf("file dialogs are not available in serve mode; type the path instead");
  }
};

}  // namespace

core::Status writeServeInfo(const std::string& file, const std::string& url, int port, const std::string& token) {
  json info{{"url", url}, {"port", port}, {"token", token}};
  // Owner-only mode, because the url and the token each open the API to whoever reads them.
  auto st = core::writeFileAtomic(core::pathFromUtf8(file), info.dump() + "\n", std::filesystem::perms(0600));
  if (!st) return core::fail(core::wrapf(st.error(), "write serve info {}", file));
  return {};
}

core::Status serveUntilQuit(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance,
                            std::shared_ptr<core::Dialogs> dialogs,
                            const std::function<std::function<void()>(ServeTransport&)>& serving) {
  // The transport keeps a reference to its assets, so the empty fallback must outlive it.
  static const Assets none;
  ServeTransport transport(bridge, hub, opts.assets ? *opts.assets : none, ServeOptions{opts.port, {}});
  if (auto st = transport.Bind(); !st) return st;
  if (!installQuitHandlers()) return core::failf("install the quit handlers");

  auto [ctx, cancel] = core::Context::background().withCancel();
  // The hub belongs to the caller: the empty deleter keeps the shared pointer from freeing it.
  core::AppContext app{ctx, std::shared_ptr<core::Emitter>(&hub, [](core::Emitter*) {}), std::move(dialogs)};

  if (opts.callbacks.OnStartup) opts.callbacks.OnStartup(app);
  // Set before Start, since a page may connect at once. It runs on a connection's thread and uses
  // locals of this function, which stay alive until Stop has returned.
  transport.OnFirstEventStream([&] {
    if (opts.callbacks.OnDomReady) opts.callbacks.OnDomReady(app);
  });
  transport.Start();

  // The file first: whoever waits for the printed line may read it at once.
  if (!opts.serveInfo.empty()) {
    // A failed write is only logged: the printed line still gives the address.
    if (auto st = writeServeInfo(opts.serveInfo, transport.URL(), transport.Port(), transport.Token()); !st) {
      NV_LOGF(core::Logger::standard(), "shell: {}", st.error().text());
    }
  }
  std::printf("Norvane is serving on %s\n", transport.URL().c_str());
  std::fflush(stdout);
  if (instance && opts.callbacks.OnSecondInstanceLaunch)
    instance->Listen([&](const LaunchRequest& l) { opts.callbacks.OnSecondInstanceLaunch(l); });
  std::function<void()> served;
  if (serving) served = serving(transport);

  waitForQuit();
  // The hook's end runs while the transport still answers; Stop then waits for open connections,
  // so no request is under way when OnShutdown runs.
  if (served) served();

  if (instance) instance->Close();
  transport.Stop();
  if (!opts.serveInfo.empty()) {
    std::error_code ec;
    std::filesystem::remove(core::pathFromUtf8(opts.serveInfo), ec);
  }
  if (opts.callbacks.OnShutdown) opts.callbacks.OnShutdown(app);
  cancel();
  bridge.Close();
  return {};
}

core::Status RunServe(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance) {
  return serveUntilQuit(opts, bridge, hub, instance, std::make_shared<ServeDialogs>(), {});
}

}  // namespace norvane::shell
