// The device manager over a scripted provider, a real configuration store
// in a temporary folder and an in-memory PIN store.
#include "devices/manager.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace norvane;
using namespace norvane::devices;
using norvane::devices::testing::CapturedAppLog;
using norvane::devices::testing::CapturedLog;
namespace fs = std::filesystem;

namespace {

// Stands in for the card readers. The mutex lets a test change the script while the manager's loop
// is listing on another thread.
class FakeProvider : public Provider {
 public:
  // Also clears an earlier fail(), so the next listing succeeds again.
  void set(std::vector<Device> d) {
    std::lock_guard lk(mu_);
    devices_ = std::move(d);
    err_.reset();
  }
  // Leaves the device list in place; the error takes precedence in List() until the next set().
  void fail(core::Error e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  }
  // Paced: every listing waits for a permit from allow(), so that a loop
  // lists exactly as often as the test lets it, however fast its ticker and
  // however slow the machine. unpace() lets every later listing through.
  void pace() {
    std::lock_guard lk(mu_);
    paced_ = true;
  }
  // Permits add up and unused ones are kept. They are spent only while pacing is on.
  void allow(int n) {
    std::lock_guard lk(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void unpace() {
    std::lock_guard lk(mu_);
    paced_ = false;
    cv_.notify_all();
  }
  // Takes its permit before looking at the error, so a failing listing costs one too: after
  // allow(4), four listings pass and the fifth waits. The context is ignored, which means that
  // cancelling it does not wake a waiting listing; allow() or unpace() must do that.
  core::Result<std::vector<Device>> List(const core::Context&) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !paced_ || permits_ > 0; });
    if (paced_) --permits_;
    if (err_) return core::fail(*err_);
    return devices_;
  }
  core::Status Close() override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paced_ = false;
  int permits_ = 0;
  std::vector<Device> devices_;
  std::optional<core::Error> err_;
};

// Keeps PINs in a map. An injected error stays in force until it is reset, and the operation then
// fails before it touches the map, so earlier PINs survive a failed store or delete. Get() has no
// injected error and fails just for an unknown ID.
class FakePins : public PasswordStore {
 public:
  core::Status Store(const std::string& id, const std::string& pin) override {
    std::lock_guard lk(mu);
    if (storeErr) return core::fail(*storeErr);
    pins[id] = pin;
    return {};
  }
  core::Result<std::string> Get(const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = pins.find(id);
    if (it == pins.end()) return core::fail(core::Error("pin not found"));
    return it->second;
  }
  core::Result<bool> Has(const std::string& id) override {
    std::lock_guard lk(mu);
    if (hasErr) return core::fail(*hasErr);
    return pins.contains(id);
  }
  core::Status Delete(const std::string& id) override {
    std::lock_guard lk(mu);
    if (deleteErr) return core::fail(*deleteErr);
    pins.erase(id);
    return {};
  }

  std::mutex mu;
  std::map<std::string, std::string> pins;
  std::optional<core::Error> storeErr, hasErr, deleteErr;
};

// A device as the provider reports it.
Device token(const std::string& reader, const std::string& atr = "3b00") {
  Device d;
  d.Reader = reader;
  d.ATR = atr;
  // Derived with the production function, so the same reader and ATR give the same ID in the
  // provider, the configuration and the expectations. LastSeen keeps its default here, because the
  // manager stamps it during the listing.
  d.ID = deriveDeviceID(reader, atr);
  d.HardwareName = reader;
  d.FriendlyName = reader;
  return d;
}

// The part of an event that most tests compare. It leaves out the error, so tests that care about
// Err must read the events themselves.
struct Seen {
  EventType type;
  std::string id;
  std::string name;
  bool operator==(const Seen&) const = default;
};
// Found by GoogleTest through argument-dependent lookup when a comparison fails. The ID is cut to
// 8 characters to keep the message readable.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << toString(s.type) << "(" << s.id.substr(0, 8) << "," << s.name << ")";
}

// Takes what is queued now and does not wait. That is enough after a direct tick(), which has
// queued its events by the time it returns. It also empties the queue, so the next drain shows
// just what happened in between.
std::vector<Seen> drain(EventQueue& q) {
  std::vector<Seen> out;
  while (auto e = q.tryReceive()) out.push_back({e->Type, e->device.ID, e->device.FriendlyName});
  return out;
}

// Builds a manager over the fakes and a real store. Most tests call tick() on their own thread,
// which makes each listing a single, repeatable step; the ones that call Start() run the loop on a
// separate thread and wait on the queue.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : dir_(norvane::devices::testing::tempDir("manager")), applog_(dir_ / "home") {
    auto s = config::Store::NewStoreAt(dir_ / "config", cfgLog_);
    // EXPECT rather than ASSERT, because the fatal macros contain a return and cannot be used in a
    // constructor.
    EXPECT_TRUE(s);
    cfg_ = std::move(*s);
    provider_ = std::make_shared<FakeProvider>();
    pins_ = std::make_shared<FakePins>();
    mgr_ =
        std::make_unique<Manager>(provider_, pins_, *cfg_, log_.logger(), std::chrono::milliseconds(10), applog_.log());
  }
  ~ManagerTest() override {
    // The manager goes first, while the store and the folder it works on still exist. The
    // error_code overload below keeps a failed clean-up from throwing out of the destructor.
    mgr_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void tick() {
    auto st = mgr_->tick(core::Context::background());
    // A fatal failure here leaves this helper only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(st) << st.error().text();
  }

  // Declaration order matters: applog_ is initialised from dir_, so dir_ must come before it, and
  // mgr_ comes last because it uses the members above it.
  fs::path dir_;
  CapturedAppLog applog_;
  core::Logger cfgLog_{[](std::string_view) {}};
  std::unique_ptr<config::Store> cfg_;
  std::shared_ptr<FakeProvider> provider_;
  std::shared_ptr<FakePins> pins_;
  CapturedLog log_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, TokenPresentAtStartRaisesAddedNameMissingPasswordMissingInOrder) {
  auto q = mgr_->Subscribe(32);
  Device t = token("Reader A");
  provider_->set({t});
  // Taken before the listing, so it is a lower bound for the LastSeen stamp checked below.
  auto before = core::now();
  tick();
  EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::DeviceAdded, t.ID, "Reader A"},
                                          {EventType::FriendlyNameMissing, t.ID, "Reader A"},
                                          {EventType::PasswordMissing, t.ID, "Reader A"}}));

  // Recorded in the configuration, stamped with the listing's time.
  auto rec = cfg_->Device(t.ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Reader, "Reader A");
  EXPECT_EQ(rec->HardwareName, "Reader A");
  EXPECT_EQ(rec->FriendlyName, "Reader A");
  EXPECT_FALSE(rec->FriendlyNameConfirmed);
  EXPECT_EQ(rec->ATR, "3b00");
  EXPECT_GE(rec->LastSeen, before);
  auto devs = mgr_->Devices();
  ASSERT_EQ(devs.size(), 1u);
  // One stamp serves both places: the tracked device and its stored record must agree exactly.
  EXPECT_EQ(devs[0].LastSeen, rec->LastSeen);

  EXPECT_EQ(log_.count("manager: provider returned 1 device(s)"), 1);
  EXPECT_EQ(log_.count(fmt::format("manager: device added {} (Reader A)", t.ID)), 1);
  EXPECT_EQ(log_.count(fmt::format("manager: password missing for {}", t.ID)), 1);
  EXPECT_EQ(applog_.count(fmt::format("[Device] device added: {} (Reader A)\n", t.ID)), 1);
  EXPECT_EQ(applog_.count(fmt::format("[Device] WARN: password missing for {}\n", t.ID)), 1);
}

TEST_F(ManagerTest, StoredNameAndPinAreMerged) {
  Device t = token("Reader A");
  pins_->pins[t.ID] = "1234";
  // The stored record differs from the token in reader, hardware name and friendly name, which
  // shows which side wins. Both names are taken from the store, while the reader is replaced by
  // the one just reported.
  ASSERT_TRUE(cfg_->UpsertDevice({t.ID, "Old reader", "Stored HW", "Contabilitate", true, "3b00", {}}));
  auto q = mgr_->Subscribe(32);
  provider_->set({t});
  tick();
  // A second listing of an unchanged token must add nothing: the single event and the log counts
  // of 1 below cover both rounds.
  tick();
  // Confirmed name, PIN present: only the addition.
  EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::DeviceAdded, t.ID, "Contabilitate"}}));
  auto d = mgr_->Devices().at(0);
  EXPECT_EQ(d.HardwareName, "Stored HW");
  EXPECT_EQ(d.FriendlyName, "Contabilitate");
  auto rec = cfg_->Device(t.ID);
  EXPECT_EQ(rec->Reader, "Reader A");
  EXPECT_TRUE(rec->FriendlyNameConfirmed);
  EXPECT_EQ(log_.count(fmt::format("manager: password already stored for {}", t.ID)), 1);
  EXPECT_EQ(applog_.count(fmt::format("[Device] password already stored for {}\n", t.ID)), 1);
  EXPECT_EQ(log_.count("manager: provider returned 1 device(s)"), 1);  // once, not per listing
}

TEST_F(ManagerTest, UnconfirmedNameIsAskedForOnEveryListingUntilSet) {
  Device t = token("Reader A");
  // With a PIN in place no PasswordMissing is raised, so the queue shows the name events alone.
  pins_->pins[t.ID] = "1234";
  auto q = mgr_->Subscribe(32);
  provider_->set({t});
  tick();
  // Throws away the first round, which also holds the DeviceAdded event, so that the loop sees
  // just the repeated question.
  drain(*q);
  for (int i = 0; i < 3; ++i) {
    tick();
    EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::FriendlyNameMissing, t.ID, "Reader A"}}));
  }
  ASSERT_TRUE(mgr_->SetFriendlyName(t.ID, "Firma"));
  EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::FriendlyNameUpdated, t.ID, "Firma"}}));
  tick();
  EXPECT_TRUE(drain(*q).empty());
  EXPECT_EQ(mgr_->Devices().at(0).FriendlyName, "Firma");
}

TEST_F(ManagerTest, FailingListingKeepsTheKnownSet) {
  Device t = token("Reader A");
  provider_->set({t});
  tick();
  // Subscribed after the first listing, so the events of the token's arrival are not in this
  // queue.
  auto q = mgr_->Subscribe(32);
  provider_->fail(core::Error("scard: cannot find a smart card reader (0x8010002E)"));
  // Called directly because the fixture's tick() would report the expected error as a test
  // failure. The error comes back as the result and no event is queued; ProviderError for a failed
  // listing is raised by the loop in Start().
  auto st = mgr_->tick(core::Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "scard: cannot find a smart card reader (0x8010002E)");
  EXPECT_TRUE(drain(*q).empty());  // no removal
  ASSERT_EQ(mgr_->Devices().size(), 1u);
  EXPECT_TRUE(cfg_->Device(t.ID));
}

TEST_F(ManagerTest, RemovalRaisesRemovedAndPurgesTheRecord) {
  Device a = token("Reader A"), b = token("Reader B");
  provider_->set({a, b});
  tick();
  ASSERT_TRUE(mgr_->SetFriendlyName(a.ID, "Numele meu"));
  // Gives the store a message ID for this device, so that the check after the removal has
  // something to find gone.
  ASSERT_TRUE(cfg_->UpdateLastMessageID(a.ID, "m-1"));
  auto q = mgr_->Subscribe(32);
  provider_->set({b});
  tick();
  auto seen = drain(*q);
  ASSERT_FALSE(seen.empty());
  // Only the first event is compared, because Reader B is still unconfirmed and its
  // FriendlyNameMissing follows. The removal carries the name the user gave, although the record
  // is purged in the same listing.
  EXPECT_EQ(seen[0], (Seen{EventType::DeviceRemoved, a.ID, "Numele meu"}));
  EXPECT_FALSE(cfg_->Device(a.ID));
  EXPECT_FALSE(cfg_->LastMessageIDs().contains(a.ID));
  EXPECT_TRUE(cfg_->Device(b.ID));
  EXPECT_EQ(log_.count(fmt::format("manager: device removed {} (Numele meu)", a.ID)), 1);
  EXPECT_EQ(applog_.count(fmt::format("[Device] device removed: {} (Numele meu)\n", a.ID)), 1);
  // The count is logged when it changes: the first listing had 2 devices, this one has 1.
  EXPECT_EQ(log_.count("manager: provider returned 1 device(s)"), 1);
}

TEST_F(ManagerTest, ReplugAfterRenameComesBackUnderTheHardwareName) {
  Device t = token("Reader A");
  pins_->pins[t.ID] = "1234";  // the PIN store is not purged on removal
  provider_->set({t});
  tick();
  ASSERT_TRUE(mgr_->SetFriendlyName(t.ID, "Firma"));
  // The removal purges the stored record, and with it the confirmed name. That is why the token
  // returns as "Reader A" and its name is asked for again, while the surviving PIN keeps
  // PasswordMissing away.
  provider_->set({});
  tick();
  auto q = mgr_->Subscribe(32);
  provider_->set({t});
  tick();
  EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::DeviceAdded, t.ID, "Reader A"},
                                          {EventType::FriendlyNameMissing, t.ID, "Reader A"}}));
  EXPECT_FALSE(cfg_->Device(t.ID)->FriendlyNameConfirmed);
}

TEST_F(ManagerTest, FullSubscriberLosesEventsAloneAndEachDropIsLogged) {
  auto slow = mgr_->Subscribe(1);
  auto fast = mgr_->Subscribe(32);
  Device t = token("Reader A");
  provider_->set({t});
  tick();  // three events: the slow queue keeps the first
  tick();  // one more FriendlyNameMissing
  EXPECT_EQ(drain(*fast).size(), 4u);
  auto kept = drain(*slow);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].type, EventType::DeviceAdded);
  // Traced through: the first listing raises DeviceAdded, FriendlyNameMissing and PasswordMissing,
  // the second one more FriendlyNameMissing. The slow queue has room for the first event, so it
  // loses two FriendlyNameMissing and one PasswordMissing, while the fast one receives 4.
  EXPECT_EQ(log_.count(fmt::format("dropping event FriendlyNameMissing for device {}", t.ID)), 2);
  EXPECT_EQ(log_.count(fmt::format("dropping event PasswordMissing for device {}", t.ID)), 1);
}

TEST_F(ManagerTest, ConfigurationWriteFailuresAreLoggedAndListingGoesOn) {
  Device t = token("Reader A");
  provider_->set({t});
  tick();
  // The configuration folder disappears: every save fails from now on.
  fs::remove_all(dir_ / "config");
  Device u = token("Reader B");
  provider_->set({u});
  auto q = mgr_->Subscribe(32);
  tick();
  auto seen = drain(*q);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, EventType::DeviceRemoved);
  EXPECT_EQ(seen[1], (Seen{EventType::DeviceAdded, u.ID, "Reader B"}));
  // Matched by prefix, since the rest of the line is the error text of the failed save.
  EXPECT_EQ(log_.countPrefix(fmt::format("failed to purge device {} from config: ", t.ID)), 1);
  EXPECT_EQ(log_.countPrefix(fmt::format("failed to persist device {}: ", u.ID)), 1);
  // The tracked set follows the provider even when nothing can be saved: the old token is gone and
  // the new one is listed.
  ASSERT_EQ(mgr_->Devices().size(), 1u);
  EXPECT_EQ(mgr_->Devices()[0].ID, u.ID);
}

TEST_F(ManagerTest, RenameRules) {
  Device t = token("Reader A");
  provider_->set({t});
  tick();
  struct Case {
    std::string id, name, wantErr;
  } cases[] = {
      {"", "x", "device id required"},
      {t.ID, "", "friendly name required"},
      {std::string(40, 'a'), "x", "device not tracked"},
  };
  auto q = mgr_->Subscribe(32);
  for (const auto& c : cases) {
    auto st = mgr_->SetFriendlyName(c.id, c.name);
    ASSERT_FALSE(st) << c.wantErr;
    EXPECT_EQ(st.error().text(), c.wantErr);
  }
  // A refused rename raises no event and leaves the stored name alone.
  EXPECT_TRUE(drain(*q).empty());
  EXPECT_EQ(cfg_->Device(t.ID)->FriendlyName, "Reader A");

  // Spaces alone are a name, kept as typed.
  ASSERT_TRUE(mgr_->SetFriendlyName(t.ID, "   "));
  EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::FriendlyNameUpdated, t.ID, "   "}}));
  EXPECT_EQ(cfg_->Device(t.ID)->FriendlyName, "   ");
  EXPECT_TRUE(cfg_->Device(t.ID)->FriendlyNameConfirmed);
  EXPECT_EQ(mgr_->Devices().at(0).FriendlyName, "   ");
  // The line ends in four spaces: one after the arrow and the three that make up the name.
  EXPECT_EQ(log_.count(fmt::format("manager: friendly name updated for {} ->    ", t.ID)), 1);
}

TEST_F(ManagerTest, RenameFailureInTheStoreChangesNothing) {
  Device t = token("Reader A");
  provider_->set({t});
  tick();
  // Removed behind the manager's back, so the manager still tracks the token and the rename gets
  // as far as the store.
  ASSERT_TRUE(cfg_->RemoveDevice(t.ID));  // the store no longer knows it
  auto q = mgr_->Subscribe(32);
  auto st = mgr_->SetFriendlyName(t.ID, "Firma");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "device not found");
  // The tracked name must change only once the store has accepted it; otherwise the list would
  // show a name that was not saved.
  EXPECT_EQ(mgr_->Devices().at(0).FriendlyName, "Reader A");
  EXPECT_TRUE(drain(*q).empty());
}

TEST_F(ManagerTest, PasswordOperations) {
  Device t = token("Reader A");
  provider_->set({t});
  tick();
  auto q = mgr_->Subscribe(32);

  // Only a connected token can receive a PIN.
  auto st = mgr_->StorePassword("ffff", "1234");
  ASSERT_FALSE(st);
  // Checks the error's identity as well as its text, since callers can tell the case apart with
  // is().
  EXPECT_TRUE(st.error().is(ErrDeviceNotTracked));
  EXPECT_EQ(st.error().text(), "device not tracked");
  EXPECT_TRUE(pins_->pins.empty());
  EXPECT_EQ(log_.count("manager: StorePassword called for unknown device ffff"), 1);

  ASSERT_TRUE(mgr_->StorePassword(t.ID, "1234"));
  EXPECT_EQ(pins_->pins[t.ID], "1234");
  EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::PasswordStored, t.ID, "Reader A"}}));
  EXPECT_EQ(log_.count(fmt::format("manager: password stored for {}", t.ID)), 1);
  EXPECT_EQ(applog_.count(fmt::format("[Device] password stored for {}\n", t.ID)), 1);
  EXPECT_EQ(*mgr_->Password(t.ID), "1234");
  EXPECT_TRUE(*mgr_->HasPassword(t.ID));

  // Set after a successful store, so the failure concerns replacing a PIN. No PasswordStored event
  // may follow, and the store's own error text is passed on unchanged.
  pins_->storeErr = core::Error("seal pin: keyring locked");
  st = mgr_->StorePassword(t.ID, "9999");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "seal pin: keyring locked");
  EXPECT_TRUE(drain(*q).empty());
  EXPECT_EQ(log_.count(fmt::format("manager: failed to persist password for {}: seal pin: keyring locked", t.ID)), 1);
  EXPECT_EQ(
      applog_.count(fmt::format("[Device] ERROR: failed to persist password for {}: seal pin: keyring locked\n", t.ID)),
      1);

  ASSERT_TRUE(mgr_->ForgetPassword(t.ID));
  EXPECT_FALSE(*mgr_->HasPassword(t.ID));
  EXPECT_EQ(log_.count(fmt::format("manager: password deleted for {}", t.ID)), 1);
  // Set after the first deletion has succeeded, so both outcomes are covered in one test.
  pins_->deleteErr = core::Error("database is closed");
  EXPECT_FALSE(mgr_->ForgetPassword(t.ID));
  EXPECT_EQ(log_.count(fmt::format("manager: failed to delete password for {}: database is closed", t.ID)), 1);

  // No PIN ever reaches a log.
  for (const auto& l : log_.lines()) {
    // Both PINs are looked for, the accepted one and the refused one, because the failure path
    // writes log lines too.
    EXPECT_EQ(l.find("1234"), std::string::npos) << l;
    EXPECT_EQ(l.find("9999"), std::string::npos) << l;
  }
}

TEST_F(ManagerTest, PinStoreFailureDuringListingIsAProviderError) {
  pins_->hasErr = core::Error("database is closed");
  auto q = mgr_->Subscribe(32);
  Device t = token("Reader A");
  provider_->set({t});
  tick();
  // Collected whole rather than through drain(), which would lose the Err field.
  std::vector<Event> events;
  while (auto e = q->tryReceive()) events.push_back(*e);
  // The three are DeviceAdded, FriendlyNameMissing and ProviderError, the last in the place where
  // PasswordMissing would stand. The listing itself still succeeds, and the event names the token
  // whose PIN could not be looked up.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Type, EventType::ProviderError);
  EXPECT_EQ(events[2].device.ID, t.ID);
  ASSERT_TRUE(events[2].Err);
  EXPECT_EQ(events[2].Err->text(), "database is closed");
  EXPECT_FALSE(events[0].Err);
}

TEST_F(ManagerTest, RequirePasswordAndMessagesUpdatedOnlyForPresentDevices) {
  Device t = token("Reader A");
  provider_->set({t});
  tick();
  auto q = mgr_->Subscribe(32);
  // Unknown IDs are passed over without an event; both calls return nothing, so the empty queue is
  // the only thing to check.
  mgr_->RequirePassword("absent");
  mgr_->NotifyMessagesUpdated("absent");
  EXPECT_TRUE(drain(*q).empty());
  mgr_->RequirePassword(t.ID);
  mgr_->NotifyMessagesUpdated(t.ID);
  EXPECT_EQ(drain(*q), (std::vector<Seen>{{EventType::PasswordMissing, t.ID, "Reader A"},
                                          {EventType::MessagesUpdated, t.ID, "Reader A"}}));
}

TEST_F(ManagerTest, DevicesAreSortedByReaderName) {
  // Given out of order, so the sorted result cannot come from the provider's own order.
  provider_->set({token("Reader C"), token("Reader A"), token("Reader B")});
  tick();
  std::vector<std::string> readers;
  for (const auto& d : mgr_->Devices()) readers.push_back(d.Reader);
  EXPECT_EQ(readers, (std::vector<std::string>{"Reader A", "Reader B", "Reader C"}));
}

TEST_F(ManagerTest, LoopRaisesProviderErrorOnEveryFailingTickAndClosesQueuesAtTheEnd) {
  auto q = mgr_->Subscribe(64);
  provider_->fail(core::Error("scard: cannot find a smart card reader (0x8010002E)"));
  // The initial listing and three periodic ones, then the loop waits in the
  // next listing until the end: the queue never fills, however slow the
  // reader of the events.
  provider_->pace();
  provider_->allow(4);
  auto [ctx, cancel] = core::Context::background().withCancel();
  // The context is copied into the lambda, so the thread holds its own while cancel() is called
  // from here.
  std::thread loop([&, ctx = ctx] {
    auto st = mgr_->Start(ctx);
    EXPECT_FALSE(st);
    EXPECT_TRUE(st.error().is(core::ErrCanceled));
  });
  // The first listing fails quietly (logged only); the periodic ones raise.
  for (int i = 0; i < 3; ++i) {
    auto e = q->receive(core::Context::background(), std::chrono::seconds(10));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, EventType::ProviderError);
    EXPECT_TRUE(e->device.ID.empty());
    ASSERT_TRUE(e->Err);
    EXPECT_EQ(eventPayload(*e), (nlohmann::json{{"type", "ProviderError"},
                                                {"device_id", ""},
                                                {"device_name", ""},
                                                {"error", "scard: cannot find a smart card reader (0x8010002E)"}}));
  }
  // Cancel first, then release. In the other order the loop could run freely and go on raising
  // errors until the cancellation arrived. Without unpace() the join would hang, because the
  // waiting listing does not look at the context.
  cancel();
  provider_->unpace();
  loop.join();
  // The listing that was waiting may finish and raise one more event after the release, so the
  // total is counted and compared with the log instead of being fixed at 3. The comparison holds
  // only if no event was dropped, hence the check before it.
  int raised = 3;
  while (auto e = q->tryReceive()) {
    EXPECT_EQ(e->Type, EventType::ProviderError);
    ++raised;
  }
  // One event per failing periodic listing, none for the initial one.
  ASSERT_EQ(log_.countPrefix("dropping event"), 0);
  EXPECT_EQ(raised, log_.count("device poll failed: scard: cannot find a smart card reader (0x8010002E)"));
  EXPECT_TRUE(q->closed());
  EXPECT_FALSE(q->receive());  // the consumer sees the end
  EXPECT_EQ(log_.count("manager: performing initial discovery tick"), 1);
  EXPECT_EQ(log_.count("initial discovery failed: scard: cannot find a smart card reader (0x8010002E)"), 1);
  EXPECT_EQ(log_.count("manager: context cancelled, stopping discovery loop"), 1);
  // A subscriber arriving after the end is not left waiting forever.
  EXPECT_TRUE(mgr_->Subscribe(4)->closed());
}

TEST_F(ManagerTest, LoopSeesTokensComeAndGo) {
  auto q = mgr_->Subscribe(64);
  Device t = token("Reader A");
  pins_->pins[t.ID] = "1";
  // A confirmed name and a stored PIN keep the repeated questions out of the queue. Otherwise a
  // FriendlyNameMissing could arrive between the addition and the removal.
  ASSERT_TRUE(cfg_->UpsertDevice({t.ID, "Reader A", "Reader A", "Firma", true, "3b00", {}}));
  provider_->set({t});
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread loop([&, ctx = ctx] { (void)mgr_->Start(ctx); });
  // Waits up to ten seconds for one event. On a timeout it records a failure and returns a default
  // type, so the test goes on to stop and join the loop.
  auto next = [&] {
    auto e = q->receive(core::Context::background(), std::chrono::seconds(10));
    EXPECT_TRUE(e);
    return e ? e->Type : EventType{};
  };
  EXPECT_EQ(next(), EventType::DeviceAdded);
  // Changed only after the addition has been received, so the loop is sure to have seen the token
  // before it goes.
  provider_->set({});
  EXPECT_EQ(next(), EventType::DeviceRemoved);
  cancel();
  loop.join();
}

// A rename stored while a listing merges the same token (between the
// listing's read of the stored record and its write) keeps its name: the
// listing neither writes the old name back nor shows it on the next round.
TEST_F(ManagerTest, RenameDuringAListingWins) {
  Device t = token("Reader A");
  pins_->pins[t.ID] = "1234";
  provider_->set({t});
  tick();
  ASSERT_TRUE(mgr_->SetFriendlyName(t.ID, "Firma veche"));
  int hooked = 0;
  mgr_->setMergeHookForTesting([&](const Device& d) {
    // The counter goes up for this token alone, since the ID is tested first. The first call does
    // the rename and a later one would return early, yet still be counted, so the final value of 1
    // shows that the listing merged the token once.
    if (d.ID != t.ID || hooked++) return;
    EXPECT_EQ(d.FriendlyName, "Firma veche");
    // Written straight to the store, in the middle of the listing, without going through the
    // manager.
    ASSERT_TRUE(cfg_->UpdateFriendlyName(t.ID, "Firma nouă"));
  });
  tick();
  // Cleared because the hook refers to local variables of this test and further listings follow.
  mgr_->setMergeHookForTesting({});
  EXPECT_EQ(hooked, 1);
  ASSERT_TRUE(cfg_->Device(t.ID));
  EXPECT_EQ(cfg_->Device(t.ID)->FriendlyName, "Firma nouă");
  EXPECT_TRUE(cfg_->Device(t.ID)->FriendlyNameConfirmed);
  tick();
  EXPECT_EQ(mgr_->Devices().at(0).FriendlyName, "Firma nouă");
  // A token seen for the first time still has its names recorded.
  Device u = token("Reader B");
  provider_->set({t, u});
  tick();
  ASSERT_TRUE(cfg_->Device(u.ID));
  EXPECT_EQ(cfg_->Device(u.ID)->FriendlyName, "Reader B");
  EXPECT_EQ(cfg_->Device(u.ID)->HardwareName, "Reader B");
}

TEST_F(ManagerTest, ConcurrentCallersDuringListings) {
  Device a = token("Reader A"), b = token("Reader B");
  auto q = mgr_->Subscribe(8);
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    for (int i = 0; i < 40; ++i) {
      // Reader B is present on odd rounds only, so the other thread's calls for it meet both a
      // tracked and an untracked device. The last round is i = 39, which is odd, and that gives
      // the 2 devices expected at the end.
      provider_->set(i % 2 ? std::vector<Device>{a, b} : std::vector<Device>{a});
      (void)mgr_->tick(core::Context::background());
    }
    stop = true;
  });
  std::thread user([&] {
    // Results are ignored because success and refusal are both valid here, depending on which
    // listing came last. The loop ends when the lister sets the flag.
    while (!stop) {
      (void)mgr_->StorePassword(b.ID, "1");
      (void)mgr_->SetFriendlyName(b.ID, "B");
      mgr_->RequirePassword(a.ID);
      (void)mgr_->Devices();
      (void)q->tryReceive();
    }
  });
  lister.join();
  user.join();
  EXPECT_EQ(mgr_->Devices().size(), 2u);  // the last listing had both
}

TEST(EventType, Names) {
  EXPECT_EQ(toString(EventType::DeviceAdded), "DeviceAdded");
  EXPECT_EQ(toString(EventType::MessagesUpdated), "MessagesUpdated");
  // A value outside the enumeration still gets a readable name, with its number.
  EXPECT_EQ(toString(static_cast<EventType>(42)), "EventType(42)");
  EXPECT_EQ(fmt::format("{}", EventType::PasswordStored), "PasswordStored");
  Event e{EventType::DeviceAdded, token("R"), std::nullopt};
  e.device.FriendlyName = "Firma";
  auto j = eventPayload(e);
  // An event without an error has no "error" key at all, rather than an empty one.
  EXPECT_EQ(j, (nlohmann::json{{"type", "DeviceAdded"}, {"device_id", e.device.ID}, {"device_name", "Firma"}}));
}

}  // namespace
