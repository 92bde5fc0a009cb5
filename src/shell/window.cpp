// The window: GTK 3 with a WebKitGTK view showing the embedded UI from the
// "norvane:" scheme. Calls arrive through the "norvane" script message
// handler and are answered, like events, by evaluated JavaScript.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "shell/shell.h"
#include "shell/window_module.h"

namespace norvane::shell {

namespace {

constexpr const char* kScheme = "norvane";
constexpr const char* kStartURL = "norvane://app/";

// Tells the shell when the page's DOM is ready and when its first frame
// after that has been drawn.
constexpr const char* kPageScript = R"JS((function () {
  if (window.top !== window || window.__norvaneShellHooked) return;
  window.__norvaneShellHooked = true;
  var post = function (what) {
    try { window.webkit.messageHandlers.norvane.postMessage({ __shell: what }); } catch (e) {}
  };
  // The first frame drawn after the application put content on the page.
  var painted = false;
  var hasContent = function () {
    var root = document.getElementById("root") || document.body;
    return !!root && root.childElementCount > 0;
  };
  var waitPaint = function () {
    if (painted) return;
    painted = true;
    requestAnimationFrame(function () { requestAnimationFrame(function () { post("painted"); }); });
  };
  var ready = function () {
    post("domready");
    if (hasContent()) return waitPaint();
    var mo = new MutationObserver(function () {
      if (hasContent()) { mo.disconnect(); waitPaint(); }
    });
    mo.observe(document.documentElement, { childList: true, subtree: true });
  };
  window.addEventListener("error", function (e) {
    post("error: " + (e.message || "script error") + (e.filename ? " at " + e.filename + ":" + e.lineno : ""));
  });
  window.addEventListener("unhandledrejection", function (e) {
    post("error: unhandled rejection: " + String(e.reason && e.reason.message || e.reason));
  });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();)JS";

// Work for the GTK thread. Refused once the window is gone, so that a
// caller never waits for something that will not run.
std::mutex mainMu;
bool mainOpen = false;

bool onMain(std::function<void()> fn) {
  std::lock_guard lk(mainMu);
  if (!mainOpen) return false;
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  return true;
}

struct Win {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ready = false;
  bool painted = false;
  std::deque<std::string> queued;  // scripts waiting for the page
  Bridge* bridge = nullptr;
  const Assets* assets = nullptr;
  RunOptions opts;
  core::AppContext app;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

std::shared_ptr<Win> current;  // touched on the GTK thread only

void evalJS(Win& w, const std::string& script) {
  if (!w.view) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void deliver(Win& w, std::string script) {
  if (!w.view) return;
  if (!w.ready) {
    // Before the page can listen; kept in order, bounded.
    if (w.queued.size() >= 1024) w.queued.pop_front();
    w.queued.push_back(std::move(script));
    return;
  }
  evalJS(w, script);
}

// An answer over a large archive is built and copied in tens of megabytes
// on the bridge's worker threads. glibc keeps the freed pages in its arenas
// for reuse, so an idle window that had shown 100,000 messages held about
// 190 MB it no longer used. Once such an answer has been handed to the page,
// the pages go back to the system. Runs on the GTK thread, after the work
// already queued there (which frees the answer's last copies).
constexpr std::size_t kTrimAfterBytes = std::size_t{4} << 20;

void trimHeapSoon() {
  static bool pending = false;
  if (pending) return;
  pending = true;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        pending = false;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

std::string jsString(const std::string& s) {
  return dumpJSON(json(s), true);
}

// ---- dialogs ---------------------------------------------------------------

core::Result<std::string> runChooser(GtkFileChooserAction action, const std::string& title, const std::string& folder,
                                     const std::string& name, const std::vector<core::FileFilter>& filters) {
  auto result = std::make_shared<std::promise<core::Result<std::string>>>();
  auto future = result->get_future();
  bool posted = onMain([=] {
    if (!current || !current->window) {
      result->set_value(core::failf("the window is closed"));
      return;
    }
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(current->window), action,
                                    action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Salvează" : "_Alege", "_Anulează");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(fc, folder.c_str());
    if (!name.empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(fc, name.c_str());
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.displayName.c_str());
      std::string pattern = f.pattern;
      std::size_t start = 0;
      while (start <= pattern.size()) {
        auto end = pattern.find(';', start);
        if (end == std::string::npos) end = pattern.size();
        auto one = pattern.substr(start, end - start);
        if (!one.empty()) gtk_file_filter_add_pattern(ff, one.c_str());
        start = end + 1;
      }
      gtk_file_chooser_add_filter(fc, ff);
    }
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* p = gtk_file_chooser_get_filename(fc)) {
        path = p;
        g_free(p);
      }
    }
    g_object_unref(d);
    result->set_value(path);  // empty: cancelled
  });
  if (!posted) return core::failf("the window is closed");
  return future.get();
}

class WindowDialogs : public core::Dialogs {
 public:
  core::Result<std::string> SaveFile(const core::SaveDialogOptions& o) override {
    return runChooser(GTK_FILE_CHOOSER_ACTION_SAVE, o.title, o.defaultDirectory, o.defaultFilename, o.filters);
  }
  core::Result<std::string> ChooseDirectory(const core::DirectoryDialogOptions& o) override {
    return runChooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o.title, o.defaultDirectory, "", {});
  }
  core::Result<std::string> OpenFile(const core::OpenDialogOptions& o) override {
    return runChooser(GTK_FILE_CHOOSER_ACTION_OPEN, o.title, o.defaultDirectory, "", o.filters);
  }
  void ShowWindow() override {
    onMain([] {
      if (!current || !current->window) return;
      gtk_window_deiconify(GTK_WINDOW(current->window));
      gtk_widget_show(current->window);
      gtk_window_present(GTK_WINDOW(current->window));
    });
  }
  void Quit() override {
    onMain([] {
      if (current && current->window) gtk_widget_destroy(current->window);
    });
  }
};

// ---- the page ----------------------------------------------------------------

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const Assets* assets = current ? current->assets : nullptr;
  auto a = assets ? assets->Resolve(path ? path : "/") : std::nullopt;
  if (!a) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The embedded data lives for the whole run: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->data.size()));
  std::string type(a->contentType);
  webkit_uri_scheme_response_set_content_type(res, type.c_str());
  webkit_uri_scheme_response_set_status(res, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(stream);
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (!current) return;
  auto w = current;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_json(value, 0);
  json msg = text ? parseRequest(text) : json();
  g_free(text);
  if (!msg.is_object()) return;

  if (msg.contains("__shell")) {
    std::string what = msg["__shell"].is_string() ? msg["__shell"].get<std::string>() : "";
    if (what == "domready") {
      w->ready = true;
      while (!w->queued.empty()) {
        evalJS(*w, w->queued.front());
        w->queued.pop_front();
      }
      NV_LOGF(core::Logger::standard(), "shell: page loaded");
      if (w->opts.callbacks.OnDomReady) w->opts.callbacks.OnDomReady(w->app);
    } else if (what.rfind("error: ", 0) == 0) {
      // The page's own failures end up in the process log, where a
      // user's report can show them.
      NV_LOGF(core::Logger::standard(), "shell: page {}", what.substr(0, 2000));
    } else if (what == "painted" && !w->painted) {
      w->painted = true;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w->started);
      NV_LOGF(core::Logger::standard(), "shell: first frame with content drawn {} ms after the window was made",
              ms.count());
    }
    return;
  }

  json id = msg.contains("id") ? msg["id"] : json(nullptr);
  std::string idText = dumpJSON(id, true);
  auto answer = [w, idText](bool ok, const Reply& value) {
    // One call of a named function with one JSON argument: the engine reads
    // a script of that form with its JSON reader instead of compiling it (a
    // list of 100,000 messages left the page 83 MB larger when compiled).
    std::string script =
        fmt::format("__norvane.answer({{\"id\":{},\"ok\":{},\"value\":", idText, ok ? "true" : "false");
    value.dumpTo(script, true);
    script += "})";
    onMain([w, script] {
      evalJS(*w, script);
      if (script.size() >= kTrimAfterBytes) trimHeapSoon();
    });
  };
  if (!msg.contains("object") || !msg["object"].is_string() || !msg.contains("method") || !msg["method"].is_string()) {
    answer(false, json("the call needs \"object\" and \"method\" texts"));
    return;
  }
  json args = msg.contains("args") ? msg["args"] : json::array();
  w->bridge->CallAsync(msg["object"].get<std::string>(), msg["method"].get<std::string>(), std::move(args),
                       [answer](core::Result<Reply> r) {
                         if (r)
                           answer(true, *r);
                         else
                           answer(false, json(r.error().text()));
                       });
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const gchar* uri = webkit_uri_request_get_uri(req);
  std::string u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.rfind(std::string(kScheme) + ":", 0) == 0)
    return FALSE;  // our own pages
  // Anything else leaves the application: web links go to the browser.
  webkit_policy_decision_ignore(decision);
  if (u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) g_clear_error(&err);
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED && current) current->ready = false;
}

gboolean onUnixSignal(gpointer) {
  if (current && current->window) gtk_widget_destroy(current->window);
  return G_SOURCE_CONTINUE;
}

bool hasRenderNode() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

// What keepSoftwareGLOut set, to be taken back: GDK reads its variable
// while the display opens, EGL its own when the web view is made.
bool gdkGLDisabled = false;
bool eglVendorsHidden = false;

// Without a GPU, GL means Mesa's software renderer, and loading it maps
// LLVM (about 45 MB resident) into the process. The window process draws
// the page without GL when compositing is off, so it keeps GL out: GDK is
// told not to probe GLX, and EGL finds no vendor until the web view has
// been made. The web process, started afterwards, does need EGL and gets
// the environment as it was, as do the programs the window opens files with.
// These are GDK's and EGL's own variables, read by those libraries while the
// display opens and the web view is made, so they are set here, at that
// moment, rather than read once at start-up like the program's settings.
void keepSoftwareGLOut() {
  if (hasRenderNode()) return;
  if (!getenv("GDK_GL")) {
    setenv("GDK_GL", "disable", 1);
    gdkGLDisabled = true;
  }
  if (!getenv("__EGL_VENDOR_LIBRARY_FILENAMES")) {
    setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent", 1);
    eglVendorsHidden = true;
  }
}

// Other threads run by now; unsetenv only moves entries within the same
// array, so a concurrent getenv never reads freed memory. (Adding a
// variable could reallocate it, which is why both are set before any
// thread starts.)
void restoreEGLVendors() {
  if (!eglVendorsHidden) return;
  unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  eglVendorsHidden = false;
}

core::Status checkDisplay() {
  static int ok = -1;
  if (ok < 0) {
    // Called early on the main thread, before the display opens.
    keepSoftwareGLOut();
    ok = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    if (gdkGLDisabled) unsetenv("GDK_GL");
  }
  if (!ok)
    return core::fail(
        std::string("cannot open a window: no display is available (DISPLAY/WAYLAND_DISPLAY); "
                    "start with --serve to use Norvane from a browser"));
  return {};
}

core::Status runWindow(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance) {
  if (auto st = checkDisplay(); !st) return st;

  auto w = std::make_shared<Win>();
  w->bridge = &bridge;
  w->assets = opts.assets;
  w->opts = opts;
  current = w;
  {
    std::lock_guard lk(mainMu);
    mainOpen = true;
  }

  auto [ctx, cancel] = core::Context::background().withCancel();
  w->app = core::AppContext{ctx, std::shared_ptr<core::Emitter>(&hub, [](core::Emitter*) {}),
                            std::make_shared<WindowDialogs>()};

  WebKitWebContext* webctx = webkit_web_context_get_default();
  // One local page, no browsing: keep no page or back-forward caches.
  webkit_web_context_set_cache_model(webctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(webctx, kScheme, serveScheme, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(webctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::norvane", G_CALLBACK(onMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "norvane");
  WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), opts.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), opts.window.width, opts.window.height);
  GdkGeometry geo{};
  geo.min_width = opts.window.minWidth;
  geo.min_height = opts.window.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), opts.window.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), !opts.window.frameless);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  w->view = WEBKIT_WEB_VIEW(view);
  restoreEGLVendors();  // before the page load starts the web process
  const auto& bg = opts.window.background;
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(w->view, &rgba);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  const bool devtools = opts.window.devtools;
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (!hasRenderNode()) {
    // Without a GPU, compositing runs on a software GL: slower to the first
    // frame and larger than drawing directly.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  // The page routes by the address's fragment: each screen it moves to is
  // one line of the process log, so a report shows where the user was.
  g_signal_connect(view, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                     std::string_view uri = webkit_web_view_get_uri(v) ? webkit_web_view_get_uri(v) : "";
                     auto hash = uri.find('#');
                     std::string_view route = hash == std::string_view::npos ? "/" : uri.substr(hash + 1);
                     NV_LOGF(core::Logger::standard(), "shell: route {}", route.substr(0, 200));
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  if (opts.window.hideOnClose) {
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* wd, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(wd);
                       return TRUE;
                     }),
                     nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (current) {
                       current->window = nullptr;
                       current->view = nullptr;
                     }
                     gtk_main_quit();
                   }),
                   nullptr);
  guint sigInt = g_unix_signal_add(SIGINT, onUnixSignal, nullptr);
  guint sigTerm = g_unix_signal_add(SIGTERM, onUnixSignal, nullptr);

  int sink = hub.AddSink([w](const std::string& name, const std::string& payload) {
    std::string script = fmt::format("window.__norvane&&window.__norvane.emit({},{})", jsString(name), payload);
    onMain([w, script = std::move(script)]() mutable { deliver(*w, std::move(script)); });
  });

  if (opts.callbacks.OnStartup) opts.callbacks.OnStartup(w->app);
  if (instance && opts.callbacks.OnSecondInstanceLaunch) {
    auto cb = opts.callbacks.OnSecondInstanceLaunch;
    instance->Listen([cb](const LaunchRequest& l) { cb(l); });
  }

  webkit_web_view_load_uri(w->view, kStartURL);
  if (!opts.window.startHidden) gtk_widget_show_all(window);

  gtk_main();

  g_source_remove(sigInt);
  g_source_remove(sigTerm);
  if (instance) instance->Close();
  hub.RemoveSink(sink);
  {
    std::lock_guard lk(mainMu);
    mainOpen = false;
  }
  // Let work already posted run, so no caller waits for it (dialogs answer
  // "the window is closed").
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);

  if (opts.callbacks.OnShutdown) opts.callbacks.OnShutdown(w->app);
  cancel();
  bridge.Close();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  current.reset();
  return {};
}

constexpr WindowModule kModule{kWindowModuleABI, &checkDisplay, &runWindow};

}  // namespace

}  // namespace norvane::shell

extern "C" __attribute__((visibility("default"))) const norvane::shell::WindowModule* norvane_window_module() {
  return &norvane::shell::kModule;
}
