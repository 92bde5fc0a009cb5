// The listing algorithm over a scripted PC/SC, so that every branch and log
// line is reached without a smart-card service.
#ifdef _WIN32
#include <winscard.h>
#else
#include <PCSC/pcsclite.h>
#endif

#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "devices/provider.h"
#include "test_support.h"

using namespace norvane;
using namespace norvane::devices;
using norvane::devices::testing::CapturedLog;

namespace {

// Drives PcscProvider with scripted readers and checks the devices, errors, call counts and log
// lines of each listing. A test fills FakeService with FakeReader entries; the provider lists them
// through FakeContext, connects to each, and gets a FakeCard that answers the status and attribute
// calls from its entry. The fixture, contexts and cards share one FakeService, so a test can
// change the script between two listings and read the counters afterwards. An unset error in an
// entry means that the call succeeds.
struct FakeReader {
  std::string name;
  std::optional<core::Error> connectErr;
  std::optional<core::Error> statusErr;
  std::optional<std::string> statusReader;  // defaults to the listed name
  std::string atr = std::string("\x3b\x8f\x80\x01", 4);
  // The attribute fails by default, so a plain reader's device is identified by its ATR and adds
  // one attribute line to the log.
  core::Result<std::string> attr = core::fail(core::Error("scard: unsupported feature (0x80100022)"));

  // Like the other builders, changes a copy and returns it, so calls can be chained and the
  // original entry stays as it was.
  FakeReader connectFails(core::Error e) const {
    auto c = *this;
    c.connectErr = std::move(e);
    return c;
  }
  FakeReader statusFails(core::Error e) const {
    auto c = *this;
    c.statusErr = std::move(e);
    return c;
  }
  FakeReader withATR(std::string a) const {
    auto c = *this;
    c.atr = std::move(a);
    return c;
  }
  FakeReader withAttribute(core::Result<std::string> a) const {
    auto c = *this;
    c.attr = std::move(a);
    return c;
  }
};

FakeReader R(std::string name) {
  FakeReader r;
  r.name = std::move(name);
  return r;
}

// What the fake service knows and records; shared with the provider's context.
struct FakeService {
  std::vector<FakeReader> readers;
  std::optional<core::Error> listErr;
  // Runs inside Connect before the reader is looked up, which lets a test act in the middle of a
  // listing.
  std::function<void(const std::string&)> onConnect;
  // connects counts attempts, failed ones included. establishes counts only contexts made by the
  // provider's reestablish callback, not the one it starts with.
  int connects = 0, disconnects = 0, releases = 0, establishes = 0;
  std::vector<uint32_t> attrsAsked;
  bool failEstablish = false;
  int generation = 0;  // bumped when the daemon "restarts"
};

class FakeCard : public PCSCCard {
 public:
  // The card keeps its own copy of the entry, so later changes to the script affect only cards
  // connected after them.
  FakeCard(std::shared_ptr<FakeService> s, FakeReader r) : s_(std::move(s)), r_(std::move(r)) {}
  core::Result<CardStatus> Status() override {
    if (r_.statusErr) return core::fail(*r_.statusErr);
    return CardStatus{r_.statusReader.value_or(r_.name), r_.atr};
  }
  core::Result<std::string> GetAttrib(uint32_t attr) override {
    // Recorded before the answer is given, so failed requests count as asked too.
    s_->attrsAsked.push_back(attr);
    return r_.attr;
  }
  core::Status Disconnect() override {
    ++s_->disconnects;
    return {};
  }

 private:
  std::shared_ptr<FakeService> s_;
  FakeReader r_;
};

class FakeContext : public PCSCContext {
 public:
  // Remembers the generation at creation; raising the service's number later makes this context
  // stale. The value is read through s_ because the parameter has been moved from, which relies on
  // s_ being declared before generation_.
  explicit FakeContext(std::shared_ptr<FakeService> s) : s_(std::move(s)), generation_(s_->generation) {}
  core::Result<std::vector<std::string>> ListReaders() override {
    // The order decides which error is seen: a released context reports an invalid handle even if
    // it is also stale, and a stale one never gets as far as the scripted listErr.
    if (released_) return core::fail(pcscError(SCARD_E_INVALID_HANDLE));
    if (generation_ != s_->generation) return core::fail(pcscError(SCARD_E_NO_SERVICE));
    if (s_->listErr) return core::fail(*s_->listErr);
    std::vector<std::string> names;
    for (const auto& r : s_->readers) names.push_back(r.name);
    return names;
  }
  // Counts the attempt, runs the hook, then takes the first entry with that name. A scripted
  // connect error creates no card, so such an attempt has no matching Disconnect.
  core::Result<std::unique_ptr<PCSCCard>> Connect(const std::string& reader) override {
    ++s_->connects;
    if (s_->onConnect) s_->onConnect(reader);
    for (const auto& r : s_->readers) {
      if (r.name != reader) continue;
      if (r.connectErr) return core::fail(*r.connectErr);
      return std::unique_ptr<PCSCCard>(new FakeCard(s_, r));
    }
    return core::fail(core::Error("scard: unknown reader"));
  }
  core::Status Release() override {
    ++s_->releases;
    released_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeService> s_;
  int generation_;
  bool released_ = false;
};

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() : svc(std::make_shared<FakeService>()) {}
  // Builds a provider on a first context of the current generation, with a callback for replacing
  // it. Without a logger the provider gets a null pointer.
  std::unique_ptr<PcscProvider> make(bool withLogger = true) {
    auto reestablish = [s = svc]() -> core::Result<std::unique_ptr<PCSCContext>> {
      if (s->failEstablish) return core::fail(pcscError(SCARD_E_NO_SERVICE));
      // Reached only on success, so a refused attempt leaves the counter alone.
      ++s->establishes;
      return std::unique_ptr<PCSCContext>(new FakeContext(s));
    };
    return std::make_unique<PcscProvider>(std::make_unique<FakeContext>(svc), withLogger ? &log.logger() : nullptr,
                                          reestablish);
  }
  // For listings that should succeed: an error is recorded as a test failure and returned as an
  // empty vector, so callers check the size before indexing.
  std::vector<Device> list(PcscProvider& p) {
    auto r = p.List(core::Context::background());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<Device>{};
  }

  std::shared_ptr<FakeService> svc;
  CapturedLog log;
};

TEST_F(ProviderTest, CardsBecomeDevicesAndEachCardIsReleased) {
  svc->readers = {R("Reader A"), R("Reader B").withATR(std::string("\x3b\x01", 2))};
  auto p = make();
  auto devs = list(*p);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].Reader, "Reader A");
  // Both attribute requests fail here, so the identifier comes from the reader name and the raw
  // ATR bytes, not from the hex text.
  EXPECT_EQ(devs[0].ID, deriveDeviceID("Reader A", std::string("\x3b\x8f\x80\x01", 4)));
  EXPECT_EQ(devs[0].ATR, "3b8f8001");
  EXPECT_EQ(devs[0].HardwareName, "Reader A");
  EXPECT_EQ(devs[0].FriendlyName, "Reader A");
  // The provider leaves this field at its default value.
  EXPECT_EQ(devs[0].LastSeen, core::SysTime{});
  EXPECT_EQ(devs[1].ATR, "3b01");
  EXPECT_EQ(svc->connects, 2);
  EXPECT_EQ(svc->disconnects, 2);
  // One request per card, both for the same attribute.
  EXPECT_EQ(svc->attrsAsked, (std::vector<uint32_t>{0x00011003, 0x00011003}));
  EXPECT_EQ(log.count("pcsc: reader list changed: 2 reader(s)"), 1);
  EXPECT_EQ(log.count("pcsc: device list changed: 2 device(s)"), 1);
  // Attribute failures are logged once per reader.
  EXPECT_EQ(log.countPrefix("pcsc: GetAttrib(serial) failed for "), 2);
  // Lines carry this package's source file, not a helper's.
  EXPECT_NE(log.lines()[0].find("provider.cpp:"), std::string::npos) << log.lines()[0];

  // The same readers and tokens again: nothing to say.
  log.clear();
  EXPECT_EQ(list(*p).size(), 2u);
  // The streamed message is evaluated only when the check fails, so lines()[0] is not read from an
  // empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
}

TEST_F(ProviderTest, SerialAttributeDecidesIdentityAndName) {
  struct Case {
    const char* what;
    core::Result<std::string> attr;
    std::string wantData;  // what the identifier is derived from
    std::string wantName;
    int wantAttrLines;
  };
  const std::string atr("\x3b\x8f\x80\x01", 4);
  // The identifier uses the attribute bytes unchanged, while the name is cleaned: "  TOKEN-0042
  // \n" keeps its spaces in the identifier but gives the name "TOKEN-0042", and the five bytes of
  // "SN77\0" give "SN77". An empty answer falls back to the ATR and reader name just as a failure
  // does, but logs nothing.
  Case cases[] = {
      {"bytes", std::string("  TOKEN-0042 \n"), "  TOKEN-0042 \n", "TOKEN-0042", 0},
      {"zero-terminated", std::string("SN77\0", 5), std::string("SN77\0", 5), "SN77", 0},
      {"empty", std::string(), atr, "Reader A", 0},
      {"failure", core::fail(core::Error("scard: unsupported feature (0x80100022)")), atr, "Reader A", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc->readers = {R("Reader A").withAttribute(c.attr)};
    log.clear();
    // Each case needs a new provider: clearing the captured log does not reset what a provider
    // remembers as already logged.
    auto p = make();
    auto devs = list(*p);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].ID, deriveDeviceID("Reader A", c.wantData));
    EXPECT_EQ(devs[0].HardwareName, c.wantName);
    EXPECT_EQ(devs[0].FriendlyName, c.wantName);
    EXPECT_EQ(devs[0].ATR, "3b8f8001");
    EXPECT_EQ(log.count("pcsc: GetAttrib(serial) failed for Reader A: scard: unsupported feature (0x80100022)"),
              c.wantAttrLines);
  }
}

TEST_F(ProviderTest, ReaderWithoutCardIsSkippedAndLoggedOncePerErrorText) {
  auto noCard = pcscError(SCARD_E_NO_SMARTCARD);
  svc->readers = {R("Empty").connectFails(noCard), R("Full")};
  auto p = make();
  for (int i = 0; i < 3; ++i) {
    auto devs = list(*p);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].Reader, "Full");
  }
  std::string line = "pcsc: connect failed for Empty: " + noCard.text();
  EXPECT_EQ(log.count(line), 1);
  // Another failure text of the same reader is news.
  svc->readers[0].connectErr = pcscError(SCARD_E_SHARING_VIOLATION);
  list(*p);
  EXPECT_EQ(log.countPrefix("pcsc: connect failed for Empty: "), 2);
  // Three listings in the loop and one after it each connect to "Full" and release it, which makes
  // 4; "Empty" adds none.
  EXPECT_EQ(svc->disconnects, 4);  // only cards that connected are released
}

TEST_F(ProviderTest, StatusFailureSkipsTheReaderAndReleasesTheCard) {
  svc->readers = {R("Flaky").statusFails(core::Error("scard: card was removed"))};
  auto p = make();
  EXPECT_TRUE(list(*p).empty());
  EXPECT_TRUE(list(*p).empty());
  EXPECT_EQ(log.count("pcsc: status failed for Flaky: scard: card was removed"), 1);
  // The connection was made before the status call failed, so each of the two listings still has a
  // card to release.
  EXPECT_EQ(svc->disconnects, 2);
  // A failed status ends the work on that reader before the attribute is requested.
  EXPECT_TRUE(svc->attrsAsked.empty());
}

TEST_F(ProviderTest, ChangesClearTheFailureSet) {
  auto noCard = pcscError(SCARD_E_NO_SMARTCARD);
  svc->readers = {R("Empty").connectFails(noCard), R("Token")};
  auto p = make();
  list(*p);
  list(*p);
  const std::string line = "pcsc: connect failed for Empty: " + noCard.text();
  EXPECT_EQ(log.count(line), 1);

  // The token is removed and plugged in again: two device-set changes, and
  // the old failure is logged again after each.
  svc->readers[1].connectErr = noCard;
  list(*p);
  svc->readers[1].connectErr.reset();
  list(*p);
  // One line from the first listing and one from the token's return. The second listing found the
  // same set and added none.
  EXPECT_EQ(log.count("pcsc: device list changed: 1 device(s)"), 2);
  EXPECT_EQ(log.count("pcsc: device list changed: 0 device(s)"), 1);
  EXPECT_GE(log.count(line), 2);

  // A new reader appears: the reader set changed.
  svc->readers.push_back(R("Third"));
  list(*p);
  EXPECT_EQ(log.count("pcsc: reader list changed: 3 reader(s)"), 1);
}

TEST_F(ProviderTest, ListReadersFailureIsReturnedAndLoggedOnce) {
  svc->listErr = pcscError(SCARD_E_NO_READERS_AVAILABLE);
  auto p = make();
  for (int i = 0; i < 5; ++i) {
    auto r = p->List(core::Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), svc->listErr->text());
    // The service's numeric code survives along with the text, so a caller can tell this error
    // from others.
    EXPECT_EQ(r.error().code(), static_cast<int>(SCARD_E_NO_READERS_AVAILABLE));
  }
  EXPECT_EQ(log.count("pcsc: ListReaders failed: " + svc->listErr->text()), 1);
  // Five failures give one line in all; a failed listing also reports no change of readers or
  // devices.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ProviderTest, CancellationMidwayDropsWhatWasFound) {
  svc->readers = {R("R1"), R("R2"), R("R3")};
  auto p = make();
  for (int round = 1; round <= 2; ++round) {
    auto [ctx, cancel] = core::Context::background().withCancel();
    // Cancels while R1 is being connected, so that connect still succeeds and the provider notices
    // only before going on to R2. The hook holds its own copy of cancel because it stays in the
    // service after the round ends.
    svc->onConnect = [&, cancel = cancel](const std::string& reader) {
      if (reader == "R1") cancel();
    };
    auto r = p->List(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::ErrCanceled));
    EXPECT_EQ(log.count("pcsc: context cancelled during reader enumeration"), round);  // every time
  }
  EXPECT_EQ(svc->connects, 2);  // R2 and R3 were never touched
  // One connect in each of two rounds, and each card is released although its device is dropped.
  EXPECT_EQ(svc->disconnects, 2);
}

TEST_F(ProviderTest, ClosedProviderRefusesToList) {
  svc->readers = {R("R1")};
  auto p = make();
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());  // the second time does nothing
  // The context is released by the first Close only.
  EXPECT_EQ(svc->releases, 1);
  for (int i = 0; i < 2; ++i) {
    auto r = p->List(core::Context::background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrProviderClosed));
    EXPECT_EQ(r.error().text(), "pcsc provider closed");
  }
  // Unlike reader failures, this line is written for every refused call.
  EXPECT_EQ(log.count("pcsc: list requested after provider closed"), 2);
  EXPECT_EQ(svc->connects, 0);
}

TEST_F(ProviderTest, LostServiceIsReachedAgainWithAFreshContext) {
  svc->readers = {R("R1")};
  auto p = make();
  ASSERT_EQ(list(*p).size(), 1u);

  // The daemon restarted: our context is stale. While the new daemon is not
  // up yet the listing fails with the service error.
  svc->generation = 1;
  svc->failEstablish = true;
  auto r = p->List(core::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), static_cast<int>(SCARD_E_NO_SERVICE));
  // The callback was refused, so no context was counted and the service error reached the caller.
  EXPECT_EQ(svc->establishes, 0);

  // Once it is back, a fresh context reaches it and the old one is released.
  svc->failEstablish = false;
  EXPECT_EQ(list(*p).size(), 1u);
  EXPECT_EQ(svc->establishes, 1);
  // Only the stale context has been released; its replacement stays open, and the next listing
  // uses it without establishing another.
  EXPECT_EQ(svc->releases, 1);
  EXPECT_EQ(list(*p).size(), 1u);
  EXPECT_EQ(svc->establishes, 1);

  // An answer about the readers is not a lost service.
  svc->listErr = pcscError(SCARD_E_NO_READERS_AVAILABLE);
  // The missing-readers error is returned as it is, without trying a new context, so the counter
  // below stays at 1.
  EXPECT_FALSE(p->List(core::Context::background()));
  EXPECT_EQ(svc->establishes, 1);
}

TEST_F(ProviderTest, WithoutLoggerNothingIsWritten) {
  // Readers that give every kind of line: list changes, a connect, a status
  // and an attribute failure.
  auto readers = [] {
    return std::vector<FakeReader>{R("Empty").connectFails(pcscError(SCARD_E_NO_SMARTCARD)),
                                   R("Flaky").statusFails(core::Error("scard: card was removed")),
                                   R("Token").withAttribute(core::fail(pcscError(SCARD_E_UNSUPPORTED_FEATURE)))};
  };
  // With a logger, this listing writes lines...
  svc->readers = readers();
  auto logged = make(true);
  // Only "Token" becomes a device: "Empty" fails at connect and "Flaky" at status, while a failed
  // attribute merely falls back to the ATR.
  EXPECT_EQ(list(*logged).size(), 1u);
  ASSERT_FALSE(log.lines().empty());

  // ...without one, nothing reaches the process log or the application
  // log (both write to the standard streams) or the unused fixture log.
  log.clear();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    svc->readers = readers();
    // The same script as above, so a silent run means the lines were suppressed and not that there
    // was nothing to report.
    auto p = make(false);
    EXPECT_EQ(list(*p).size(), 1u);
    // Called directly as well, to cover logging by key when the logger is null.
    p->logOnce("k", "text");
  }
  // Fetching the text also ends the capture, so failure messages from the checks below reach the
  // real streams.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(PCSCError, TextIsShortAndKeepsTheCode) {
  auto e = pcscError(SCARD_E_NO_SMARTCARD);
  // The code is above the range of a signed 32-bit int, so both sides are compared as int, while
  // the text shows it as unsigned hex.
  EXPECT_EQ(e.code(), static_cast<int>(SCARD_E_NO_SMARTCARD));
  EXPECT_TRUE(e.text().starts_with("scard: ")) << e.text();
  EXPECT_TRUE(e.text().ends_with("(0x8010000C)")) << e.text();
  // A message that ends in a full stop must lose it before the code in brackets is appended.
  EXPECT_EQ(e.text().find(". ("), std::string::npos) << e.text();
}

}  // namespace
