/*
 * Runs the forwarder on its own thread over a queue filled beforehand, and checks what reaches the
 * emitter. Each queued event must come out in order as one "device-event" with a JSON payload. The
 * queue has to be closed before the join, since its end is what lets the forwarder return.
 */
#include "devices/forwarder.h"

#include <thread>

#include <gtest/gtest.h>

using namespace norvane;
using namespace norvane::devices;

namespace {

class RecordingEmitter : public core::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    got.emplace_back(name, payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> got;
};

TEST(ForwardEvents, EmitsDeviceEventsUntilTheQueueCloses) {
  auto emitter = std::make_shared<RecordingEmitter>();
  core::AppContext app{core::Context::background(), emitter, nullptr};
  EventQueue q(8);
  Device d;
  d.ID = "abc";
  d.FriendlyName = "Firma";
  ASSERT_TRUE(q.offer(Event{EventType::DeviceAdded, d, std::nullopt}));
  ASSERT_TRUE(q.offer(Event{EventType::ProviderError, Device{}, core::Error("scard: no readers")}));
  std::thread fwd([&] { ForwardEvents(q, app); });
  q.close();  // the manager's loop ended: the forwarder drains and returns
  fwd.join();
  // The list is read without the lock because the join has already ended the forwarder thread. The
  // "error" key appears just in the second payload, whose event carries an error.
  ASSERT_EQ(emitter->got.size(), 2u);
  EXPECT_EQ(emitter->got[0].first, "device-event");
  EXPECT_EQ(emitter->got[0].second,
            (nlohmann::json{{"type", "DeviceAdded"}, {"device_id", "abc"}, {"device_name", "Firma"}}));
  EXPECT_EQ(emitter->got[1].second,
            (nlohmann::json{
                {"type", "ProviderError"}, {"device_id", ""}, {"device_name", ""}, {"error", "scard: no readers"}}));
}

}  // namespace
