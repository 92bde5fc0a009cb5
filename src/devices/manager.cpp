/*
 * Polls a provider for connected tokens, keeps the current set in a map and tells subscribers what
 * changed. Each listing is compared with the map, merged with the names held in the configuration
 * and written back, and events go out along the way. The map is guarded by mu_, the subscriber
 * list and its stopped flag by listenerMu_. A listing sends events while holding mu_, so the order
 * is mu_ first, then listenerMu_; taking them the other way round could deadlock.
 */
#include "devices/manager.h"

#include <algorithm>
#include <mutex>

#include "applog/applog.h"

namespace norvane::devices {

const core::Error ErrDeviceNotTracked = core::Error::sentinel("device not tracked");
const core::Error ErrDeviceIDRequired = core::Error::sentinel("device id required");
const core::Error ErrFriendlyNameRequired = core::Error::sentinel("friendly name required");

namespace {

constexpr std::string_view kTag = "Device";

// Tells an ended or timed-out context from a real provider failure, so that stopping the loop is
// not logged as one.
bool isCancellation(const core::Error& e) {
  return e.is(core::ErrCanceled) || e.is(core::ErrDeadlineExceeded);
}

}  // namespace

std::string toString(EventType t) {
  switch (t) {
    case EventType::DeviceAdded:
      return "DeviceAdded";
    case EventType::DeviceRemoved:
      return "DeviceRemoved";
    case EventType::PasswordMissing:
      return "PasswordMissing";
    case EventType::PasswordStored:
      return "PasswordStored";
    case EventType::ProviderError:
      return "ProviderError";
    case EventType::FriendlyNameMissing:
      return "FriendlyNameMissing";
    case EventType::FriendlyNameUpdated:
      return "FriendlyNameUpdated";
    case EventType::MessagesUpdated:
      return "MessagesUpdated";
  }
  // Reached only by a value outside the cases above, which prints as its number, such as
  // "EventType(99)".
  return fmt::format("EventType({})", static_cast<int>(t));
}

nlohmann::json eventPayload(const Event& e) {
  nlohmann::json j{{"type", toString(e.Type)}, {"device_id", e.device.ID}, {"device_name", e.device.FriendlyName}};
  // The "error" key is present only when the event carries an error.
  if (e.Err) j["error"] = e.Err->text();
  return j;
}

// A zero or negative poll interval falls back to the default, which keeps the loop from spinning
// without a pause.
Manager::Manager(std::shared_ptr<Provider> provider, std::shared_ptr<PasswordStore> passwordStore, config::Store& cfg,
                 core::Logger& logger, std::chrono::milliseconds pollInterval, applog::Log appLog)
    : provider_(std::move(provider)),
      passwordStore_(std::move(passwordStore)),
      cfg_(cfg),
      logger_(logger),
      appLog_(std::move(appLog)),
      pollInterval_(pollInterval.count() > 0 ? pollInterval : kDefaultPollInterval) {}

// Blocks until the context ends, and the only way out is the failure status at the bottom, so a
// caller should expect an error even from an ordinary stop. A failed first listing is logged and
// the loop still starts.
core::Status Manager::Start(const core::Context& ctx) {
  NV_LOGF(logger_, "manager: performing initial discovery tick");
  if (auto st = tick(ctx); !st && !isCancellation(st.error()))
    NV_LOGF(logger_, "initial discovery failed: {}", st.error().text());

  // A ticker: the next listing is due one period after the previous was due,
  // so a slow listing does not push later ones back; missed periods are
  // skipped rather than run in a burst.
  auto next = core::Context::Clock::now() + pollInterval_;
  while (true) {
    auto wait = next - core::Context::Clock::now();
    // A listing that overran its period leaves a negative wait, which is raised to zero. A true
    // result means the context has ended.
    if (ctx.waitFor(wait > wait.zero() ? wait : wait.zero())) break;
    if (auto st = tick(ctx); !st) {
      if (!isCancellation(st.error())) NV_LOGF(logger_, "device poll failed: {}", st.error().text());
      notify(EventType::ProviderError, Device{}, st.error());
    }
    next += pollInterval_;
    auto now = core::Context::Clock::now();
    // With a period of 2 s and a listing due at 10 s, one that ends at 10.5 s leaves the next due
    // at 12 s. One that ends at 15 s has missed 12 s, so the next is due at 17 s.
    if (next <= now) next = now + pollInterval_;
  }

  NV_LOGF(logger_, "manager: context cancelled, stopping discovery loop");
  closeListeners();
  return core::fail(ctx.err().error());
}

std::shared_ptr<EventQueue> Manager::Subscribe(std::size_t bufferSize) {
  auto q = std::make_shared<EventQueue>(bufferSize);
  std::unique_lock lk(listenerMu_);
  // After the loop has ended nobody would close it; hand back an ended queue
  // rather than one that waits forever.
  if (stopped_) {
    q->close();
    return q;
  }
  listeners_.push_back(q);
  return q;
}

// Closing the queues and setting the flag under one lock leaves no gap for Subscribe: a new queue
// is either in the list and closed here, or sees the flag and is closed there.
void Manager::closeListeners() {
  std::unique_lock lk(listenerMu_);
  for (auto& q : listeners_) q->close();
  listeners_.clear();
  stopped_ = true;
}

// Offers the event to each subscriber in turn. A queue that refuses it loses that event, which is
// logged and not retried, while the others still get theirs. Callers may hold mu_, so nothing here
// may take it.
void Manager::notify(EventType type, const Device& device, std::optional<core::Error> err) {
  Event ev{type, device.Clone(), std::move(err)};
  std::shared_lock lk(listenerMu_);
  for (auto& q : listeners_) {
    if (!q->offer(ev)) NV_LOGF(logger_, "dropping event {} for device {}", type, device.ID);
  }
}

std::vector<Device> Manager::snapshot() {
  std::vector<Device> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(devices_.size());
    for (const auto& [id, d] : devices_) out.push_back(d.Clone());
  }
  // Sorting works on the copies, after the lock is released. Devices with equal reader names keep
  // the map's order.
  std::stable_sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.Reader < b.Reader; });
  return out;
}

std::vector<Device> Manager::Devices() {
  return snapshot();
}

// Returns a copy, so the caller can use it after the lock is gone and the device has been removed.
// Takes mu_ itself, so it must not be called with that lock held.
std::optional<Device> Manager::lookup(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.Clone();
}

// One listing pass. A failed listing returns before the map is touched, so a provider error never
// makes the tracked devices look removed. The provider is asked without the lock; the lock is then
// held to the end, through the configuration and password store calls, and readers of the map wait
// meanwhile.
core::Status Manager::tick(const core::Context& ctx) {
  auto listed = provider_->List(ctx);
  if (!listed) return core::fail(listed.error());

  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (const auto& d : *listed) ids.push_back(d.ID);
  std::string fingerprint = fingerprintStrings(ids);
  auto now = core::now();
  for (auto& d : *listed) d.LastSeen = now;

  std::unique_lock lk(mu_);
  // The fingerprint only limits logging to changes in the set of ids; removals and additions are
  // worked out below on every pass.
  if (fingerprint != lastDeviceFingerprint_) {
    NV_LOGF(logger_, "manager: provider returned {} device(s)", listed->size());
    lastDeviceFingerprint_ = fingerprint;
  }

  // Removals.
  std::vector<std::string> gone;
  for (const auto& [id, d] : devices_)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) gone.push_back(id);
  for (const auto& id : gone) {
    // Moved out before the erase, since the event and the log lines still need the device's
    // details.
    Device last = std::move(devices_.at(id));
    devices_.erase(id);
    notify(EventType::DeviceRemoved, last);
    appLog_.Info(kTag, "device removed: {} ({})", last.ID, last.FriendlyName);
    NV_LOGF(logger_, "manager: device removed {} ({})", last.ID, last.FriendlyName);
    if (auto st = cfg_.RemoveDevice(id); !st)
      NV_LOGF(logger_, "failed to purge device {} from config: {}", id, st.error().text());
  }

  // Merge with what is stored and record every present device.
  for (auto& d : *listed) {
    bool confirmed = false;
    // Names read from the stored record are not written back: a rename that
    // lands between this read and the write below must keep its name (an
    // empty name in the write keeps the stored one).
    bool storedHardware = false, storedName = false;
    if (auto rec = cfg_.Device(d.ID)) {
      if (!rec->HardwareName.empty()) {
        d.HardwareName = rec->HardwareName;
        storedHardware = true;
      }
      if (!rec->FriendlyName.empty()) {
        d.FriendlyName = rec->FriendlyName;
        storedName = true;
      }
      confirmed = rec->FriendlyNameConfirmed;
    }
    // The hardware name stands in until a name is stored. It does not count as confirmed, so the
    // user is still asked for one.
    if (d.FriendlyName.empty()) d.FriendlyName = d.HardwareName;
    // The hook runs with mu_ held, so it must not call back into methods that lock it. Its changes
    // reach the map, the stored record and the events, as all of these come after it.
    if (mergeHook_) mergeHook_(d);

    // Must be read before the assignment below, which inserts the id and would make every device
    // look known.
    bool known = devices_.contains(d.ID);
    devices_[d.ID] = d;

    config::DeviceRecord rec{
        d.ID,  d.Reader,  storedHardware ? "" : d.HardwareName, storedName ? "" : d.FriendlyName, confirmed,
        d.ATR, d.LastSeen};
    if (auto st = cfg_.UpsertDevice(rec); !st)
      NV_LOGF(logger_, "failed to persist device {}: {}", d.ID, st.error().text());

    if (!known) {
      appLog_.Info(kTag, "device added: {} ({})", d.ID, d.FriendlyName);
      NV_LOGF(logger_, "manager: device added {} ({})", d.ID, d.FriendlyName);
      notify(EventType::DeviceAdded, d);
      if (!confirmed) notify(EventType::FriendlyNameMissing, d);
      auto has = passwordStore_->Has(d.ID);
      if (!has) {
        // A password store that cannot answer is reported for this device alone, and the pass goes
        // on with the rest.
        notify(EventType::ProviderError, d, has.error());
      } else if (*has) {
        appLog_.Info(kTag, "password already stored for {}", d.ID);
        NV_LOGF(logger_, "manager: password already stored for {}", d.ID);
      } else {
        appLog_.Warn(kTag, "password missing for {}", d.ID);
        NV_LOGF(logger_, "manager: password missing for {}", d.ID);
        notify(EventType::PasswordMissing, d);
      }
    } else if (!confirmed) {
      // Repeated on every pass while the name stays unconfirmed, not just when the device first
      // appears.
      notify(EventType::FriendlyNameMissing, d);
    }
  }
  return {};
}

// Only a tracked device can be given a password. The device is copied before the store call, so
// mu_ is not held during it, and the event goes out only once the store has succeeded.
core::Status Manager::StorePassword(const std::string& id, const std::string& pin) {
  auto dev = lookup(id);
  if (!dev) {
    NV_LOGF(logger_, "manager: StorePassword called for unknown device {}", id);
    return core::fail(ErrDeviceNotTracked);
  }
  if (auto st = passwordStore_->Store(id, pin); !st) {
    appLog_.Error(kTag, "failed to persist password for {}: {}", id, st.error().text());
    NV_LOGF(logger_, "manager: failed to persist password for {}: {}", id, st.error().text());
    return st;
  }
  appLog_.Info(kTag, "password stored for {}", id);
  NV_LOGF(logger_, "manager: password stored for {}", id);
  notify(EventType::PasswordStored, *dev);
  return {};
}

// Goes straight to the password store without looking at the map, so the id need not belong to a
// connected device.
core::Result<std::string> Manager::Password(const std::string& id) {
  return passwordStore_->Get(id);
}

core::Result<bool> Manager::HasPassword(const std::string& id) {
  return passwordStore_->Has(id);
}

// Needs no tracked device and sends no event; the result is only returned and logged.
core::Status Manager::ForgetPassword(const std::string& id) {
  if (auto st = passwordStore_->Delete(id); !st) {
    NV_LOGF(logger_, "manager: failed to delete password for {}: {}", id, st.error().text());
    return st;
  }
  NV_LOGF(logger_, "manager: password deleted for {}", id);
  return {};
}

// Lets other code ask for a password outside a listing pass. An id that is not tracked is ignored
// without an error.
void Manager::RequirePassword(const std::string& id) {
  if (auto dev = lookup(id)) notify(EventType::PasswordMissing, *dev);
}

void Manager::NotifyMessagesUpdated(const std::string& id) {
  if (auto dev = lookup(id)) notify(EventType::MessagesUpdated, *dev);
}

core::Status Manager::SetFriendlyName(const std::string& id, const std::string& name) {
  if (id.empty()) return core::fail(ErrDeviceIDRequired);
  if (name.empty()) return core::fail(ErrFriendlyNameRequired);
  std::optional<Device> dev;
  {
    // The stored name and the map change together, and never in the middle
    // of a listing's merge (which holds the same lock): the listing cannot
    // put the old name back in either.
    std::unique_lock lk(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return core::fail(ErrDeviceNotTracked);
    // The configuration is written first: if that fails, the early return leaves the name in the
    // map unchanged and no event is sent.
    RETURN_IF_ERROR(cfg_.UpdateFriendlyName(id, name));
    it->second.FriendlyName = name;
    // Copied under the lock so that the event can be sent after its release.
    dev = it->second.Clone();
  }
  notify(EventType::FriendlyNameUpdated, *dev);
  NV_LOGF(logger_, "manager: friendly name updated for {} -> {}", id, name);
  return {};
}

}  // namespace norvane::devices
