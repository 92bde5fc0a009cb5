#include "shell/desktop.h"

#include <chrono>
#include <filesystem>

#include <gio/gio.h>

#include "core/context.h"
#include "core/process.h"

namespace norvane::shell {

namespace fs = std::filesystem;

namespace {
// How long a started opener is watched for an early failure.
constexpr auto kEarlyFailureWindow = std::chrono::seconds(3);
}  // namespace

core::Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::failf("nothing to start");
  core::ProcessOptions o;
  o.argv = argv;
  o.searchPath = true;
  o.stdoutMode = core::ProcessOptions::Stream::Inherit;
  o.stderrMode = core::ProcessOptions::Stream::Inherit;
  o.killOnDone = false;
  // xdg-open ends at once when it hands the file on, or fails at once
  // when nothing can open it; an application it runs in the foreground is
  // left to run.
  auto [ctx, cancel] = core::Context::background().withTimeout(kEarlyFailureWindow);
  auto run = core::runProcess(ctx, o);
  cancel();
  ASSIGN_OR_RETURN(auto outcome, std::move(run));
  if (outcome.running || outcome.succeeded()) return core::ok();
  if (outcome.signal != 0) return core::failf("{} ended by signal {}", argv[0], outcome.signal);
  return core::failf("{} failed with exit status {}", argv[0], outcome.exitCode);
}

namespace {
core::Result<fs::path> existingAbsolute(const std::string& path) {
  if (path.empty()) return core::failf("no path given");
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return core::failf("resolve {}: {}", path, ec.message());
  if (!fs::exists(p, ec)) return core::failf("{} does not exist", p.string());
  // An absolute path cannot be mistaken for an option of the program.
  return p.lexically_normal();
}
}  // namespace

core::Status OpenWithDefaultApp(const std::string& path) {
  ASSIGN_OR_RETURN(fs::path p, existingAbsolute(path));
  return spawnDetached({"xdg-open", p.string()});
}

core::Status RevealInFileManager(const std::string& path) {
  ASSIGN_OR_RETURN(fs::path p, existingAbsolute(path));

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    GFile* file = g_file_new_for_path(p.c_str());
    char* uri = g_file_get_uri(file);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_free(uri);
    g_object_unref(file);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (err) g_error_free(err);
  // No file manager on the bus: open the folder itself.
  fs::path folder = fs::is_directory(p) ? p : p.parent_path();
  return spawnDetached({"xdg-open", folder.string()});
}

}  // namespace norvane::shell
