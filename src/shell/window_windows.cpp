// The window on Windows: Microsoft Edge in app mode (a window with no
// browser frame) on the loopback server's page, with a profile folder of our
// own. Edge started on a profile nobody else uses is the browser process
// itself, so the window lives as long as that process: the program waits for
// it and quits with it. Without Edge the default browser shows the page, and
// the program quits once no page has listened for a while.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/windows.h"
#include "shell/command_line_windows.h"
#include "shell/desktop_windows.h"
#include "shell/dialogs_windows.h"
#include "shell/quit_signal.h"
#include "shell/serve_run.h"
#include "shell/shell.h"

// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

namespace norvane::shell {

namespace fs = std::filesystem;

namespace {

// Without Edge: how long the program waits for a page to come back after
// the last one went (a reload takes a second).
constexpr auto kNoPageGrace = std::chrono::seconds(30);

std::wstring knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* p = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p))) out = p;
  ::CoTaskMemFree(p);
  return out;
}

std::wstring appPath(HKEY root) {
  wchar_t buf[MAX_PATH];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                     RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  return buf;
}

}  // namespace

// Edge's msedge.exe: where the registry's App Paths say, else in the
// folders it installs to; empty when it is not there.
fs::path findEdge() {
  std::vector<fs::path> candidates;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    if (auto p = appPath(root); !p.empty()) candidates.emplace_back(p);
  for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles, FOLDERID_LocalAppData})
    if (auto base = knownFolder(id); !base.empty())
      candidates.push_back(fs::path(base) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (c.is_absolute() && fs::is_regular_file(c, ec)) return c;
  }
  return {};
}

namespace {

// The browser window and what the services ask of it.
class BrowserWindow : public core::Dialogs {
 public:
  BrowserWindow(fs::path browser, fs::path profile, const WindowOptions& opts)
      : browser_(std::move(browser)),
        profile_(std::move(profile)),
        opts_(opts),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~BrowserWindow() override { Close(); }

  core::Result<std::string> SaveFile(const core::SaveDialogOptions& o) override { return saveFileDialog(o); }
  core::Result<std::string> ChooseDirectory(const core::DirectoryDialogOptions& o) override {
    return chooseDirectoryDialog(o);
  }
  core::Result<std::string> OpenFile(const core::OpenDialogOptions& o) override { return openFileDialog(o); }
  void Quit() override { requestQuit(); }

  // Brings the window back: restored and in front when it is still there,
  // else a new one on the same page.
  void ShowWindow() override {
    if (raise()) return;
    if (auto st = open(); !st) NV_LOGF(core::Logger::standard(), "shell: {}", st.error().text());
  }

  // Opens the page. With Edge, the program quits when its process ends.
  core::Status Open(const std::string& url) {
    {
      std::lock_guard lk(mu_);
      url_ = url;
    }
    return open();
  }

  bool Edge() const { return !browser_.empty(); }

  // The program is quitting: a window still open is closed with it.
  void Close() {
    ::SetEvent(stop_.get());
    if (watcher_.joinable()) watcher_.join();
    if (HWND w = find()) ::PostMessageW(w, WM_CLOSE, 0, 0);
  }

 private:
  core::Status open() {
    std::lock_guard lk(mu_);
    std::wstring url = core::widen(url_);
    if (browser_.empty()) return shellOpen(url);
    std::vector<std::wstring> argv{
        browser_.wstring(),
        L"--app=" + url,
        L"--user-data-dir=" + profile_.wstring(),
        L"--no-first-run",
        L"--no-default-browser-check",
        L"--window-size=" + std::to_wstring(opts_.width) + L"," + std::to_wstring(opts_.height)};
    std::wstring line = joinCommandLine(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(browser_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return core::fail(core::lastError("start " + core::pathToUtf8(browser_)));
    ::CloseHandle(pi.hThread);
    process_.reset(pi.hProcess);
    pid_ = pi.dwProcessId;
    // One watcher for the run: a window opened again replaces the process
    // it waits for.
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    return {};
  }

  void watch() {
    for (;;) {
      HANDLE h;
      {
        std::lock_guard lk(mu_);
        h = process_.get();
      }
      HANDLE waits[2] = {h, stop_.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
      std::lock_guard lk(mu_);
      // Another window was opened meanwhile: wait for that one.
      if (process_.get() != h) continue;
      requestQuit();
      return;
    }
  }

  // The browser's own top-level window, restored and brought to the front.
  bool raise() {
    HWND w = find();
    if (!w) return false;
    if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
    ::SetForegroundWindow(w);
    return true;
  }

  // The browser's visible top-level window, while its process runs.
  HWND find() {
    DWORD pid;
    {
      std::lock_guard lk(mu_);
      if (!process_ || ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return nullptr;
      pid = pid_;
    }
    struct Search {
      DWORD pid;
      HWND found = nullptr;
    } s{pid};
    ::EnumWindows(
        [](HWND w, LPARAM arg) -> BOOL {
          auto* s = reinterpret_cast<Search*>(arg);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(w, &owner);
          if (owner != s->pid || !::IsWindowVisible(w) || ::GetWindow(w, GW_OWNER) != nullptr) return TRUE;
          s->found = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  const fs::path browser_;
  const fs::path profile_;
  const WindowOptions opts_;
  std::mutex mu_;
  std::string url_;
  core::UniqueHandle process_;
  DWORD pid_ = 0;
  core::UniqueHandle stop_;  // ends the watcher
  std::thread watcher_;
};

// Without Edge: the program ends once no page has listened for a while.
void quitWithoutPages(ServeTransport& t, std::stop_token stop) {
  auto lastSeen = std::chrono::steady_clock::now();
  bool seen = false;
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (t.OpenEventStreams() > 0) {
      seen = true;
      lastSeen = std::chrono::steady_clock::now();
    } else if (seen && std::chrono::steady_clock::now() - lastSeen > kNoPageGrace) {
      requestQuit();
      return;
    }
  }
}

}  // namespace

core::Status CheckDisplay() {
  return {};
}

core::Status RunWindow(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance) {
  fs::path browser = opts.window.browser.empty() ? findEdge() : core::pathFromUtf8(opts.window.browser);
  fs::path profile = core::pathFromUtf8(opts.window.browserProfile);
  if (!browser.empty() && profile.empty()) return core::failf("no folder for the window's browser profile");
  if (!browser.empty()) {
    std::error_code ec;
    fs::create_directories(profile, ec);
    if (ec) return core::failf("create {}: {}", core::pathToUtf8(profile), ec.message());
  }
  auto window = std::make_shared<BrowserWindow>(browser, profile, opts.window);
  core::Status opened;
  auto st = serveUntilQuit(opts, bridge, hub, instance, window, [&](ServeTransport& t) -> std::function<void()> {
    opened = window->Open(t.URL());
    if (!opened) {
      requestQuit();
      return {};
    }
    auto pages = std::make_shared<std::jthread>();
    if (!window->Edge()) *pages = std::jthread([&t](std::stop_token s) { quitWithoutPages(t, s); });
    // Before the transport goes.
    return [pages, window] {
      pages->request_stop();
      if (pages->joinable()) pages->join();
      window->Close();
    };
  });
  if (!st) return st;
  if (!opened) return core::fail(core::wrapf(opened.error(), "open the window"));
  return {};
}

core::Status Run(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance) {
  if (opts.serve) return RunServe(opts, bridge, hub, instance);
  return RunWindow(opts, bridge, hub, instance);
}

}  // namespace norvane::shell
