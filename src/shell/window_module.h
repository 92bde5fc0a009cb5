#pragma once
// The window lives in a module of its own, loaded only when a window opens:
// GTK, WebKitGTK and the hundred libraries under them stay out of every
// other run (the command line, serve mode). The module travels inside the
// executable, so that the program stays one file that an update replaces
// whole.
#include "shell/shell.h"

namespace norvane::shell {

// Raised whenever this table or what its functions take changes: a module
// from another build is refused.
inline constexpr int kWindowModuleABI = 1;

struct WindowModule {
  int abi;
  core::Status (*checkDisplay)();
  core::Status (*runWindow)(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance);
};

}  // namespace norvane::shell

// The module's one exported symbol.
extern "C" const norvane::shell::WindowModule* norvane_window_module();
