#pragma once
// Passes the manager's events to the UI.
#include "core/app_context.h"
#include "devices/manager.h"

namespace norvane::devices {

// Emits each event of `queue` as "device-event" (see eventPayload) until the
// queue is closed, which the manager does when its loop ends. Blocks: run it
// on a task of its own.
void ForwardEvents(EventQueue& queue, const core::AppContext& app);

}  // namespace norvane::devices
