/*
 * Drains the queue on the calling thread, converting each event to JSON.
 */
#include "devices/forwarder.h"

namespace norvane::devices {

void ForwardEvents(EventQueue& queue, const core::AppContext& app) {
  while (auto ev = queue.receive()) app.Emit("device-event", eventPayload(*ev));
}

}  // namespace norvane::devices
