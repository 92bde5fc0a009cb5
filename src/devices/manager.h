#pragma once
// The program's picture of connected tokens: lists them on a fixed period,
// merges what the user told us about each (name, PIN), records them in the
// configuration and tells subscribers what changed.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "devices/device.h"
#include "devices/password_store.h"
#include "devices/provider.h"

namespace norvane::devices {

enum class EventType : int {
  DeviceAdded = 1,
  DeviceRemoved = 2,
  PasswordMissing = 3,
  PasswordStored = 4,
  ProviderError = 5,
  FriendlyNameMissing = 6,
  FriendlyNameUpdated = 7,
  MessagesUpdated = 8,
};

// "DeviceAdded" …, or "EventType(N)" for any other value.
std::string toString(EventType t);

struct Event {
  EventType Type{};
  Device device;                   // a copy
  std::optional<core::Error> Err;  // only for provider errors
};

// The payload of the UI's "device-event": "type", "device_id",
// "device_name", and "error" only when the event carries one.
nlohmann::json eventPayload(const Event& e);

using EventQueue = core::Channel<Event>;

extern const core::Error ErrDeviceNotTracked;      // "device not tracked"
extern const core::Error ErrDeviceIDRequired;      // "device id required"
extern const core::Error ErrFriendlyNameRequired;  // "friendly name required"

inline constexpr std::chrono::milliseconds kDefaultPollInterval{5000};

class Manager {
 public:
  Manager(std::shared_ptr<Provider> provider, std::shared_ptr<PasswordStore> passwordStore, config::Store& cfg,
          core::Logger& logger, std::chrono::milliseconds pollInterval = kDefaultPollInterval, applog::Log appLog = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Lists once, then every poll interval, until `ctx` ends; then closes every
  // subscriber queue and returns the context's error. Blocks: run it on a
  // task of its own.
  core::Status Start(const core::Context& ctx);

  // A new subscriber's queue (the consumer only receives from it). Events
  // that find it full are dropped for this subscriber alone; it is closed
  // when the loop ends.
  std::shared_ptr<EventQueue> Subscribe(std::size_t bufferSize);

  // Copies of the present devices, sorted by reader name.
  std::vector<Device> Devices();

  core::Status StorePassword(const std::string& id, const std::string& pin);
  core::Result<std::string> Password(const std::string& id);
  core::Result<bool> HasPassword(const std::string& id);
  core::Status ForgetPassword(const std::string& id);
  // Raise "PasswordMissing" / "MessagesUpdated" for a present device.
  void RequirePassword(const std::string& id);
  void NotifyMessagesUpdated(const std::string& id);
  core::Status SetFriendlyName(const std::string& id, const std::string& name);

  // One listing and its consequences. Exposed for tests and benchmarks; the
  // loop is its only caller in the program.
  core::Status tick(const core::Context& ctx);
  // Tests: runs inside a listing for each device, after its stored record
  // was read and before the merged one is written.
  void setMergeHookForTesting(std::function<void(const Device&)> fn) { mergeHook_ = std::move(fn); }

 private:
  std::vector<Device> snapshot();
  std::optional<Device> lookup(const std::string& id);
  void notify(EventType type, const Device& device, std::optional<core::Error> err = std::nullopt);
  void closeListeners();

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<PasswordStore> passwordStore_;
  config::Store& cfg_;
  core::Logger& logger_;
  const applog::Log appLog_;
  std::shared_mutex mu_;  // over devices_ and lastDeviceFingerprint_; taken before listenerMu_
  std::map<std::string, Device> devices_;
  std::shared_mutex listenerMu_;  // over listeners_ and stopped_
  std::vector<std::shared_ptr<EventQueue>> listeners_;
  bool stopped_ = false;
  std::chrono::milliseconds pollInterval_;
  std::string lastDeviceFingerprint_;
  std::function<void(const Device&)> mergeHook_;
};

}  // namespace norvane::devices

template <>
struct fmt::formatter<norvane::devices::EventType> : fmt::formatter<std::string_view> {
  auto format(norvane::devices::EventType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(norvane::devices::toString(t), ctx);
  }
};
