/*
 * Opens a path, or shows it in its folder, by making it absolute, checking that it exists and
 * handing it to another program. Opening runs xdg-open; revealing first asks a file manager over
 * the session bus and falls back to xdg-open on a folder. Programs go through spawnDetached, which
 * can hold the caller for about three seconds while it watches for an early failure. Nothing is
 * kept between calls.
 */
#include "shell/desktop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gio/gio.h>

extern char** environ;

namespace norvane::shell {

namespace fs = std::filesystem;

core::Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::fail(std::string("nothing to start"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The error number comes back as the result, not in errno, so rc is what strerror gets.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return core::failf("start {}: {}", argv[0], std::strerror(rc));

  // xdg-open ends at once when it hands the file on, or fails at once
  // when nothing can open it; an application it runs in the foreground is
  // left to run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return core::failf("{} failed with exit status {}", argv[0], WEXITSTATUS(status));
      return core::failf("{} ended by signal {}", argv[0], WTERMSIG(status));
    }
    // With ECHILD, for instance when SIGCHLD is ignored, the exit status cannot be learnt, so the
    // program counts as started.
    if (r < 0 && errno != EINTR) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pid is copied because the thread outlives this call; its wait keeps the finished child
  // from staying a zombie.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

namespace {
core::Result<fs::path> existingAbsolute(const std::string& path) {
  if (path.empty()) return core::fail(std::string("no path given"));
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return core::failf("resolve {}: {}", path, ec.message());
  if (!fs::exists(p, ec)) return core::failf("{} does not exist", p.string());
  // An absolute path cannot be mistaken for an option of the program.
  return p.lexically_normal();
}
}  // namespace

core::Status OpenWithDefaultApp(const std::string& path) {
  auto p = existingAbsolute(path);
  if (!p) return std::unexpected(p.error());
  return spawnDetached({"xdg-open", p->string()});
}

core::Status RevealInFileManager(const std::string& path) {
  auto p = existingAbsolute(path);
  if (!p) return std::unexpected(p.error());

  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    GFile* file = g_file_new_for_path(p->c_str());
    char* uri = g_file_get_uri(file);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    // g_variant_new uses up the builder and the call takes the floating parameters, so neither is
    // freed here. A file manager that does not answer within 5000 ms leads to the fallback.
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
  fs::path folder = fs::is_directory(*p) ? *p : p->parent_path();
  // For /home/a/x.txt this opens /home/a; a folder is opened itself.
  return spawnDetached({"xdg-open", folder.string()});
}

}  // namespace norvane::shell
