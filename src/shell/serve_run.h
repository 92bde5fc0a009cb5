#pragma once
// A run of the application behind the loopback server, until a quit: serve
// mode itself, and on Windows the window, which is a browser's on the
// served page.
#include <functional>
#include <memory>

#include "core/app_context.h"
#include "shell/serve.h"
#include "shell/shell.h"

namespace norvane::shell {

// Binds, runs the start-up callback, serves, then calls `serving` (the
// transport is answering by then) and waits for a quit (quit_signal.h);
// runs what `serving` returned, while the transport still exists, then
// shuts down in the usual order. `dialogs` is what the services get.
core::Status serveUntilQuit(const RunOptions& opts, Bridge& bridge, EventHub& hub, SingleInstance* instance,
                            std::shared_ptr<core::Dialogs> dialogs,
                            const std::function<std::function<void()>(ServeTransport&)>& serving);

}  // namespace norvane::shell
