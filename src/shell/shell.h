#pragma once
// Runs the application's front end: the window (GTK + WebKitGTK; on Windows
// Microsoft Edge in app mode on the loopback server's page) or, with
// --serve, the loopback HTTP transport. Both give the services the same
// application context, bridge and lifecycle callbacks.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "core/error.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/single_instance.h"

namespace norvane::shell {

struct RGBA {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string title = "Norvane";
  int width = 1200;
  int height = 800;
  int minWidth = 900;
  int minHeight = 600;
  bool resizable = true;
  bool frameless = false;
  bool startHidden = false;
  bool hideOnClose = false;
  RGBA background{};
  std::string singleInstanceId = "zarn-norvane-single-instance";
  // The web view's inspector and its console copied to standard output.
  bool devtools = false;
  // Windows, where the window is Microsoft Edge in app mode on the served
  // page: the browser to run instead of the Edge found on the machine (a
  // test's stand-in), and the folder for its profile, ours alone, so that
  // the browser's process lives exactly as long as the window.
  std::string browser;
  std::string browserProfile;
};

struct Callbacks {
  std::function<void(const core::AppContext&)> OnStartup;
  std::function<void(const core::AppContext&)> OnDomReady;
  std::function<void(const core::AppContext&)> OnShutdown;
  std::function<void(const LaunchRequest&)> OnSecondInstanceLaunch;
};

struct RunOptions {
  WindowOptions window;
  bool serve = false;
  int port = 0;
  std::string serveInfo;  // file for {"url","port","token"}
  const Assets* assets = nullptr;
  Callbacks callbacks;
};

// Whether a window can be opened here; the error suggests --serve.
core::Status CheckDisplay();

// Runs until the window closes (or, serving, until SIGINT/SIGTERM). The
// single-instance lock, when given, starts delivering later launches.
core::Status Run(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance);

// The two modes; Run picks one.
core::Status RunServe(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance);
core::Status RunWindow(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance);

// Writes {"url","port","token"} owner-only.
core::Status writeServeInfo(const std::string& file, const std::string& url, int port, const std::string& token);

}  // namespace norvane::shell
