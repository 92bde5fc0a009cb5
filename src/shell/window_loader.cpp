// Loads the window module that the executable carries (see window_module.h)
// from an anonymous memory file.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"
#include "shell/shell.h"
#include "shell/window_module.h"

// The module's bytes, linked into the executable only; a program built
// without them (a test) has no window.
extern "C" {
extern const unsigned char norvane_window_module_start[] __attribute__((weak));
extern const unsigned char norvane_window_module_end[] __attribute__((weak));
}

namespace norvane::shell {

namespace {

core::Result<const WindowModule*> load() {
  const unsigned char* start = norvane_window_module_start;
  const unsigned char* end = norvane_window_module_end;
  if (start == nullptr || end == nullptr || end <= start) return core::fail("this build has no window module");
  int fd = ::memfd_create("norvane-window", MFD_CLOEXEC);
  if (fd < 0) return core::failf("load the window module: memfd_create: {}", std::strerror(errno));
  for (const unsigned char* p = start; p < end;) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return core::failf("load the window module: write: {}", std::strerror(err));
    }
    p += n;
  }
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW: a symbol the executable lacks is an error here, not a crash
  // later.
  void* handle = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps what it needs
  if (!handle) return core::failf("load the window module: {}", ::dlerror());
  using Entry = const WindowModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "norvane_window_module"));
  const WindowModule* m = entry ? entry() : nullptr;
  if (!m || m->abi != kWindowModuleABI) return core::fail("load the window module: it belongs to another build");
  return m;
}

// Loaded once, by the first caller.
core::Result<const WindowModule*> module() {
  static const core::Result<const WindowModule*> loaded = load();
  return loaded;
}

}  // namespace

core::Status CheckDisplay() {
  auto m = module();
  if (!m)
    return core::failf("cannot open a window: {}; start with --serve to use Norvane from a browser", m.error().text());
  return (*m)->checkDisplay();
}

core::Status RunWindow(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance) {
  if (auto st = CheckDisplay(); !st) return st;
  return (*module())->runWindow(opts, bridge, hub, instance);
}

core::Status Run(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance) {
  if (opts.serve) return RunServe(opts, bridge, hub, instance);
  return RunWindow(opts, bridge, hub, instance);
}

}  // namespace norvane::shell
