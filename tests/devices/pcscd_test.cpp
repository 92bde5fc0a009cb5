// Discovery and the manager against a real pcscd with the vpcd virtual
// reader and our virtual card. Each test starts its own daemon on a private
// socket; if pcscd cannot run here the test fails and says why.
#include <PCSC/winscard.h>

#include <thread>

#include <gtest/gtest.h>

#include "devices/manager.h"
#include "private_pcscd.h"
#include "test_support.h"
#include "virtual_card.h"

using namespace norvane;
using namespace norvane::devices;
using norvane::devices::testing::CapturedAppLog;
using norvane::devices::testing::CapturedLog;
using norvane::devstack::PrivatePcscd;
using norvane::devstack::VirtualCard;
namespace fs = std::filesystem;

namespace {

// Runs the PC/SC provider and the manager against a daemon that each test owns, and checks the
// events, configuration entries and log lines that come out. SetUp starts the daemon and creates a
// virtual card for its first reader; a test then plugs the card and either calls List itself or
// lets startLoop poll on a thread. The manager's events arrive in one queue, which waitEvent reads
// in order, so tests must wait for events in the order they are sent. The password store holds no
// pins, which is why an added token is also reported with PasswordMissing.
class NoPins : public PasswordStore {
 public:
  core::Status Store(const std::string&, const std::string&) override { return {}; }
  core::Result<std::string> Get(const std::string&) override { return core::fail(core::Error("pin not found")); }
  core::Result<bool> Has(const std::string&) override { return false; }
  core::Status Delete(const std::string&) override { return {}; }
};

const std::string kReader0 = PrivatePcscd::readerName(0);
// No card is ever put in this reader: the fixture connects its virtual card to port 0 only.
const std::string kReader1 = PrivatePcscd::readerName(1);

class PcscdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = norvane::devices::testing::tempDir("pcscd");
    applog_ = std::make_unique<CapturedAppLog>(dir_ / "home");
    // A fatal failure in startDaemon returns from that helper alone, so SetUp still goes on to
    // open the configuration; GoogleTest then skips the test body.
    startDaemon(true);
    auto s = config::Store::NewStoreAt(dir_ / "config", quiet_);
    ASSERT_TRUE(s) << s.error().text();
    cfg_ = std::move(*s);
  }
  // The loop thread is joined first because it runs inside the manager. The card goes before the
  // daemon whose port it was created with.
  void TearDown() override {
    stopLoop();
    card_.reset();
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The old daemon is destroyed before the new one starts. With a reader, the card is created anew
  // because it needs the new daemon's port; without one, card_ keeps the previous object.
  void startDaemon(bool withReader) {
    daemon_.reset();
    auto d = PrivatePcscd::start(withReader);
    ASSERT_TRUE(d) << "pcscd could not run on this machine, so the token tests cannot: " << d.error().text();
    daemon_ = std::move(*d);
    if (withReader) card_ = std::make_unique<VirtualCard>("127.0.0.1", daemon_->port(0), VirtualCard::defaultATR());
  }

  // Returns once the daemon itself reports the card, so that a listing made right afterwards does
  // not race with the insertion.
  void plug() {
    auto st = card_->plug();
    ASSERT_TRUE(st) << st.error().text() << "\n" << daemon_->output();
    auto seen = PrivatePcscd::waitForCard(kReader0, true);
    ASSERT_TRUE(seen) << seen.error().text() << "\n" << daemon_->output();
  }
  void unplug() {
    card_->unplug();
    auto gone = PrivatePcscd::waitForCard(kReader0, false);
    ASSERT_TRUE(gone) << gone.error().text();
  }

  // GoogleTest's ASSERT macros need a void function, so a failure here is recorded with EXPECT and
  // the caller gets a null pointer.
  std::shared_ptr<Provider> provider() {
    auto p = NewPCSCProvider(&log_.logger());
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::shared_ptr<Provider>(std::move(*p)) : nullptr;
  }

  void startLoop(std::shared_ptr<Provider> p, std::chrono::milliseconds interval) {
    mgr_ = std::make_unique<Manager>(std::move(p), std::make_shared<NoPins>(), *cfg_, log_.logger(), interval,
                                     applog_->log());
    // Subscribing before the thread starts puts the events of the very first poll in the queue.
    events_ = mgr_->Subscribe(256);
    auto [ctx, cancel] = core::Context::background().withCancel();
    cancel_ = cancel;
    // The thread gets its own copy of the context, since the local one ends when startLoop
    // returns.
    loop_ = std::thread([this, ctx = ctx] { (void)mgr_->Start(ctx); });
  }
  // May run twice, or without a loop: a test can stop the loop early and TearDown calls this
  // again, when cancel_ is null and the thread is no longer joinable. The join matters because
  // destroying a joinable std::thread terminates the process.
  void stopLoop() {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
    cancel_ = nullptr;
  }

  // The next event of `type`, skipping others.
  std::optional<Event> waitEvent(EventType type, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    // The deadline is fixed once, so skipped events do not extend the wait: with 15 seconds, an
    // unrelated event after 10 leaves 5 for the rest. Skipped events are gone from the queue and a
    // later call cannot find them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = events_->receive(core::Context::background(), deadline - std::chrono::steady_clock::now());
      if (!e) return std::nullopt;
      if (e->Type == type) return e;
    }
    return std::nullopt;
  }

  fs::path dir_;
  std::unique_ptr<CapturedAppLog> applog_;
  std::unique_ptr<PrivatePcscd> daemon_;
  std::unique_ptr<VirtualCard> card_;
  // Given to the configuration store so that its lines stay out of log_, where tests count exact
  // numbers of lines.
  core::Logger quiet_{[](std::string_view) {}};
  std::unique_ptr<config::Store> cfg_;
  CapturedLog log_;
  // Declared after cfg_ and log_, which it is given, so that it is destroyed before them.
  std::unique_ptr<Manager> mgr_;
  std::shared_ptr<EventQueue> events_;
  std::function<void()> cancel_;
  std::thread loop_;
};

TEST_F(PcscdTest, PluggedTokenIsAddedAndRemoved) {
  // Polling begins with the reader still empty, so the token has to be noticed as a change.
  startLoop(provider(), std::chrono::milliseconds(100));
  plug();
  auto added = waitEvent(EventType::DeviceAdded);
  ASSERT_TRUE(added) << daemon_->output();
  const std::string wantID = deriveDeviceID(kReader0, VirtualCard::defaultATR());
  EXPECT_EQ(added->device.ID, wantID);
  EXPECT_EQ(added->device.Reader, kReader0);
  EXPECT_EQ(added->device.HardwareName, kReader0);
  EXPECT_EQ(added->device.ATR, "3bd518ff8191fe1fc38073c821100a");
  ASSERT_TRUE(waitEvent(EventType::FriendlyNameMissing));
  ASSERT_TRUE(waitEvent(EventType::PasswordMissing));
  ASSERT_EQ(mgr_->Devices().size(), 1u);
  ASSERT_TRUE(cfg_->Device(wantID));

  unplug();
  auto removed = waitEvent(EventType::DeviceRemoved);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->device.ID, wantID);
  EXPECT_TRUE(mgr_->Devices().empty());
  EXPECT_FALSE(cfg_->Device(wantID));

  // The reader attribute is not offered by the virtual reader: the ATR
  // identifies the token, and that is said once per appearance.
  EXPECT_EQ(log_.countPrefix("pcsc: GetAttrib(serial) failed for " + kReader0 + ": "), 1);
  // Polls run every 100 ms, yet each change of the set gives a single line.
  EXPECT_EQ(log_.count("pcsc: device list changed: 1 device(s)"), 1);
  EXPECT_EQ(log_.count("pcsc: device list changed: 0 device(s)"), 1);
}

TEST_F(PcscdTest, TokenPresentAtStartAndIdentifierStableAcrossRestarts) {
  plug();
  auto p = provider();
  auto first = p->List(core::Context::background());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  // The first run's provider is closed before its daemon is restarted; only the identifier in
  // `first` is carried over.
  ASSERT_TRUE(p->Close());

  // Another run: a new daemon, the token plugged in again.
  card_->unplug();
  ASSERT_TRUE(daemon_->restart());
  plug();
  startLoop(provider(), std::chrono::milliseconds(200));
  auto added = waitEvent(EventType::DeviceAdded);
  ASSERT_TRUE(added);
  // Reader name and ATR are the same in both runs, and the identifier must not depend on anything
  // else that a restart changes.
  EXPECT_EQ(added->device.ID, (*first)[0].ID);
}

TEST_F(PcscdTest, ReaderWithoutCardIsSkippedAndLoggedOnce) {
  auto p = provider();
  for (int i = 0; i < 4; ++i) {
    auto r = p->List(core::Context::background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(log_.count("pcsc: reader list changed: 2 reader(s)"), 1);
  EXPECT_EQ(log_.countPrefix("pcsc: connect failed for " + kReader0 + ": "), 1);
  EXPECT_EQ(log_.countPrefix("pcsc: connect failed for " + kReader1 + ": "), 1);
  // One line for the reader list and one for each of the two empty readers make 3 over four
  // listings. A device set that is empty from the start is not logged as a change.
  EXPECT_EQ(log_.lines().size(), 3u);
}

TEST_F(PcscdTest, ListingLeavesTheCardFreeForOthers) {
  plug();
  auto p = provider();
  ASSERT_EQ(p->List(core::Context::background())->size(), 1u);
  // Another program (the PKCS#11 module, say) may take the card alone now.
  SCARDCONTEXT ctx = 0;
  // A separate context stands in for the other program. The exclusive connect below succeeds only
  // if the provider kept no connection after its listing.
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  EXPECT_EQ(
      SCardConnect(ctx, kReader0.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
      SCARD_S_SUCCESS);
  // While it does, the listing skips the token and says so once.
  auto r = p->List(core::Context::background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Ends the exclusive hold without resetting the card, so the next listing finds the token again.
  SCardDisconnect(h, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  EXPECT_EQ(p->List(core::Context::background())->size(), 1u);
}

TEST_F(PcscdTest, NoReaderGivesProviderErrorOnEveryTickWithTheSetFrozen) {
  plug();
  startLoop(provider(), std::chrono::milliseconds(100));
  ASSERT_TRUE(waitEvent(EventType::DeviceAdded));

  // The daemon comes back with no reader at all.
  card_->unplug();
  startDaemon(false);
  // Once the new daemon answers, every tick fails with "no readers".
  std::optional<core::Error> noReaders;
  // While the daemon is being replaced, ticks may fail with other codes; those errors are passed
  // over until the one for missing readers arrives.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    auto e = waitEvent(EventType::ProviderError);
    if (!e) break;
    ASSERT_TRUE(e->Err);
    if (e->Err->code() == static_cast<int>(SCARD_E_NO_READERS_AVAILABLE)) {
      noReaders = e->Err;
      break;
    }
  }
  ASSERT_TRUE(noReaders) << ::testing::PrintToString(log_.lines());
  // Three further ticks must repeat the same error text, and none of these events may name a
  // device.
  for (int i = 0; i < 3; ++i) {
    auto e = waitEvent(EventType::ProviderError);
    ASSERT_TRUE(e) << "tick " << i;
    ASSERT_TRUE(e->Err);
    EXPECT_EQ(e->Err->text(), noReaders->text());
    EXPECT_TRUE(e->device.ID.empty());
  }
  // Frozen: the token is still listed, and was never removed.
  EXPECT_EQ(mgr_->Devices().size(), 1u);
  // With the thread joined nothing more is queued, so the drain below comes to an end.
  stopLoop();
  while (auto e = events_->tryReceive()) EXPECT_NE(e->Type, EventType::DeviceRemoved);
  EXPECT_EQ(log_.count("pcsc: ListReaders failed: " + noReaders->text()), 1) << ::testing::PrintToString(log_.lines());
  // Failed polls are logged on every tick, whereas the ListReaders failure counted above appears
  // once for the same run of errors.
  EXPECT_GE(log_.countPrefix("device poll failed: "), 3);
}

TEST_F(PcscdTest, ServiceRestartIsFollowed) {
  plug();
  startLoop(provider(), std::chrono::milliseconds(100));
  ASSERT_TRUE(waitEvent(EventType::DeviceAdded));

  // pcscd restarts (an upgrade, say) and the token is out meanwhile: only a
  // listing from the new daemon can tell that it is gone.
  card_->unplug();
  ASSERT_TRUE(daemon_->restart());
  // The removal must be seen before the card is plugged again, or a poll might find the token back
  // and report no change.
  ASSERT_TRUE(waitEvent(EventType::DeviceRemoved)) << ::testing::PrintToString(log_.lines());
  plug();
  ASSERT_TRUE(waitEvent(EventType::DeviceAdded));
  EXPECT_EQ(mgr_->Devices().size(), 1u);
}

TEST(PcscdUnavailable, ProviderFailsWithThePCSCError) {
  // No daemon behind this socket path.
  auto d = PrivatePcscd::start(false);
  ASSERT_TRUE(d) << "pcscd could not run on this machine: " << d.error().text();
  // Starting and then stopping a daemon leaves the private socket path in use for this process
  // with nothing answering on it.
  ASSERT_TRUE((*d)->stop());
  auto p = NewPCSCProvider(nullptr);
  // The failure already shows when the provider is created, not at the first List.
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("scard: ")) << p.error().text();
}

}  // namespace
