#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/files.h"
#include "core/log.h"
#include "shell/serve.h"
#include "shell/shell.h"

namespace norvane::shell {

namespace {

int quitPipe[2] = {-1, -1};
std::atomic<int> signals{0};

extern "C" void onQuitSignal(int) {
  // A second signal while shutting down ends the process at once.
  if (signals.fetch_add(1) > 0) _exit(130);
  char c = 'q';
  (void)!::write(quitPipe[1], &c, 1);
}

class ServeDialogs : public core::Dialogs {
 public:
  core::Result<std::string> SaveFile(const core::SaveDialogOptions&) override { return unavailable(); }
  core::Result<std::string> ChooseDirectory(const core::DirectoryDialogOptions&) override { return unavailable(); }
  core::Result<std::string> OpenFile(const core::OpenDialogOptions&) override { return unavailable(); }
  void Quit() override {
    char c = 'q';
    if (quitPipe[1] >= 0) (void)!::write(quitPipe[1], &c, 1);
  }

 private:
  static core::Result<std::string> unavailable() {
    return core::failf("file dialogs are not available in serve mode; type the path instead");
  }
};

}  // namespace

core::Status writeServeInfo(const std::string& file, const std::string& url, int port, const std::string& token) {
  json info{{"url", url}, {"port", port}, {"token", token}};
  auto st = core::writeFileAtomic(file, info.dump() + "\n", std::filesystem::perms(0600));
  if (!st) return core::fail(core::wrapf(st.error(), "write serve info {}", file));
  return {};
}

core::Status RunServe(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance) {
  static const Assets none;
  ServeTransport transport(bridge, hub, opts.assets ? *opts.assets : none, ServeOptions{opts.port, {}});
  if (auto st = transport.Bind(); !st) return st;

  if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC) != 0) return core::failf("create quit pipe");
  struct sigaction sa = {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  auto [ctx, cancel] = core::Context::background().withCancel();
  core::AppContext app{ctx, std::shared_ptr<core::Emitter>(&hub, [](core::Emitter*) {}),
                       std::make_shared<ServeDialogs>()};

  if (opts.callbacks.OnStartup) opts.callbacks.OnStartup(app);
  transport.OnFirstEventStream([&] {
    if (opts.callbacks.OnDomReady) opts.callbacks.OnDomReady(app);
  });
  transport.Start();

  // The file first: whoever waits for the printed line may read it at once.
  if (!opts.serveInfo.empty()) {
    if (auto st = writeServeInfo(opts.serveInfo, transport.URL(), transport.Port(), transport.Token()); !st) {
      NV_LOGF(core::Logger::standard(), "shell: {}", st.error().text());
    }
  }
  std::printf("Norvane is serving on %s\n", transport.URL().c_str());
  std::fflush(stdout);
  if (instance && opts.callbacks.OnSecondInstanceLaunch)
    instance->Listen([&](const LaunchRequest& l) { opts.callbacks.OnSecondInstanceLaunch(l); });

  char c;
  while (::read(quitPipe[0], &c, 1) < 0 && errno == EINTR) {
  }

  if (instance) instance->Close();
  transport.Stop();
  if (!opts.serveInfo.empty()) {
    std::error_code ec;
    std::filesystem::remove(opts.serveInfo, ec);
  }
  if (opts.callbacks.OnShutdown) opts.callbacks.OnShutdown(app);
  cancel();
  bridge.Close();
  return {};
}

}  // namespace norvane::shell
