// The poller and message intake against the SPV stand-in, with a SoftHSM2
// token, the real configuration file, message database, PIN store and
// download tree. Only the smart-card reader is replaced: a provider that
// lists the tokens a test names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <list>
#include <thread>

#include "applog/applog.h"
#include "core/files.h"
#include "devices/manager.h"
#include "spv/module_slot.h"
#include "spv/poller.h"
#include "storage/download_paths.h"
#include "storage/password_store.h"
#include "support.h"

using namespace norvane;
using namespace norvane::spv;
using namespace norvane::spv::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The token is created with this PIN, so a test that wants a wrong one stores any other value,
// such as "0000".
constexpr const char* kPIN = "4321";

// Stands in for the card reader: List hands out whatever the test last put in devices. The mutex
// is public because plug changes the list from the test's thread, and the copy List returns is
// made while the lock is still held.
class ListedTokens : public devices::Provider {
 public:
  core::Status Close() override { return {}; }
  core::Result<std::vector<devices::Device>> List(const core::Context&) override {
    std::lock_guard lk(mu);
    return devices;
  }
  std::mutex mu;
  std::vector<devices::Device> devices;
};

devices::Device token(const std::string& id, const std::string& name) {
  devices::Device d;
  d.ID = id;
  d.Reader = "Reader " + name;
  d.HardwareName = "SoftHSM";
  d.ATR = "3b00";
  d.FriendlyName = name;
  return d;
}

// Events the poller emits, with a wait for the n-th of a name.
class Recorder {
 public:
  // Called from whichever thread the poller emits on. The event is added under the lock before
  // waiters are woken, so a waiter that re-checks its condition sees it.
  void add(const std::string& name, const json& payload) {
    std::lock_guard lk(mu_);
    events_.emplace_back(name, payload);
    cv_.notify_all();
  }
  int count(const std::string& name) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; }));
  }
  // The payload must equal the recorded JSON as a whole; an additional or missing field makes the
  // event not count.
  int count(const std::string& name, const json& payload) {
    std::lock_guard lk(mu_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name && e.second == payload; }));
  }
  // Counts from the recorder's start, not from the call: events that came earlier satisfy the wait
  // at once. To wait for a second cycle a test must therefore ask for n = 2, not for one more.
  void waitFor(const std::string& name, const json& payload, int n = 1) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return std::count_if(events_.begin(), events_.end(),
                           [&](auto& e) { return e.first == name && e.second == payload; }) >= n;
    });
  }
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

// Receives what goes through the application log's context, such as the "toast" notices. The
// poller's own events go to the fixture's other recorder, so a check must ask the right one of the
// two.
class AppEvents : public core::Emitter {
 public:
  void Emit(const std::string& name, const json& payload) override { rec.add(name, payload); }
  Recorder rec;
};

// A small PDF whose bytes name the message, so each file can be told apart.
std::string pdfBytes(const std::string& id) {
  return "%PDF-1.4\n% document " + id + "\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkiDir = tmp.path / "ca";
    // The CA comes first, because the token script is given its folder.
    pki("ca.sh", {pkiDir.string()});
    std::string conf = pki("softhsm-token.sh", {(tmp.path / "token").string(), pkiDir.string(), kPIN, "rsa"});
    // SoftHSM finds its tokens through this variable, so it has to be set before the slot is
    // looked up.
    env.emplace_back("SOFTHSM2_CONF", conf.c_str());
    where.pkcs11.modulePath = kSoftHSM;
    // Each test has a token of its own; the slot found for an earlier one is
    // remembered for the process.
    auto slot = DetectSlot(kSoftHSM);
    ASSERT_TRUE(slot) << slot.error().text();
    where.pkcs11.slot = std::to_string(*slot);
    where.extraCAFile = (pkiDir / "ca.pem").string();
    where.nssDir = (tmp.path / "no-store").string();
    // message() opens its files in this folder and does not create it.
    fs::create_directories(tmp.path / "docs");

    scenarioFile = tmp.path / "scenario.json";
    logFile = tmp.path / "requests.jsonl";
    writeScenario(json::object());
    standIn = std::make_unique<StandIn>(pkiDir, scenarioFile, logFile);
    where.spvURL = standIn->url();

    auto c = config::Store::NewStoreAt(tmp.path / "config", log);
    ASSERT_TRUE(c) << c.error().text();
    cfg = std::move(*c);
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use these members
    // without checking them.
    ASSERT_TRUE(cfg->SetDownloadsDir((tmp.path / "downloads").string()));
    auto d = db::Store::NewStore(tmp.path / "config");
    ASSERT_TRUE(d) << d.error().text();
    store = std::move(*d);
    pins = storage::NewSQLitePasswordStore(*store,
                                           storage::NewUserDataProtector({nullptr, tmp.path / "data" / "pin.key"}));
    provider = std::make_shared<ListedTokens>();
    manager = std::make_unique<devices::Manager>(provider, pins, *cfg, log);
    // Subscribed before the first tick, so the events caused by plugging in are queued too; a test
    // that is not interested in them drains the queue first.
    deviceEvents = manager->Subscribe(64);

    appEvents = std::make_shared<AppEvents>();
    appLog = applog::Log::Open(tmp.path);
    appLog.SetContext(core::AppContext{core::Context::background(), appEvents, nullptr});
  }

  void TearDown() override {
    // The poller holds plain pointers and references to the manager, configuration and store, and
    // its callbacks use members declared after it. Those would be destroyed before it in the
    // normal reverse order, so it has to go first, here.
    poller.reset();
    appLog.SetContext(core::AppContext{});
  }

  void writeScenario(const json& sc) { testpkiWrite(scenarioFile, sc); }
  static void testpkiWrite(const fs::path& file, const json& sc) {
    auto st = core::writeFileAtomic(file, sc.dump());
    ASSERT_TRUE(st) << st.error().text();
  }

  // A message whose document is a file of its own.
  json message(const std::string& id, const std::string& cif, const std::string& tip, int ageMinutes) {
    std::string file = "docs/" + id + ".pdf";
    std::ofstream(tmp.path / file, std::ios::binary) << pdfBytes(id);
    return {{"id", id},    {"cif", cif}, {"tip", tip}, {"ageMinutes", ageMinutes}, {"detalii", "Mesaj " + id},
            {"file", file}};
  }

  // Tokens plugged in (all on the one SoftHSM token) with their PINs.
  void plug(std::vector<std::pair<devices::Device, std::string>> tokens) {
    {
      // The lock has its own scope because List takes the same mutex, which is not recursive;
      // holding it across tick could deadlock.
      std::lock_guard lk(provider->mu);
      provider->devices.clear();
      for (auto& [d, pin] : tokens) provider->devices.push_back(d);
    }
    for (auto& [d, pin] : tokens)
      if (!pin.empty()) {
        // Goes straight to the PIN store and before the tick, so the PIN is already there when the
        // token is announced. An empty PIN stores nothing and does not remove one stored earlier.
        ASSERT_TRUE(pins->Store(d.ID, pin));
      }
    // One explicit tick makes the manager take in the new list now, with no wait for a timer.
    ASSERT_TRUE(manager->tick(core::Context::background()));
  }

  // Connects the poller to the fixture: events to the recorder, finished documents to the uploads
  // list, and time to the test clock. The hooks are set before any test calls Start, so no
  // background work runs without them.
  void makePoller() {
    poller = std::make_unique<Poller>(manager.get(), *cfg, store.get(), log, where, appLog);
    poller->SetEmitter([this](const std::string& n, const json& p) { events.add(n, p); });
    poller->SetUploadQueue([this](const std::string& path) {
      std::lock_guard lk(uploadsMu);
      uploads.push_back(path);
    });
    poller->SetClockForTesting([this] {
      std::lock_guard lk(clockMu);
      return clock;
    });
  }

  void advance(std::chrono::seconds d) {
    std::lock_guard lk(clockMu);
    clock += d;
  }

  // Runs `ask` while a full-history fetch of token A waits on a held
  // listing, then lets that fetch fail and waits for what `ask` started,
  // which must take message `id` in.
  void askWhileAFetchHoldsTheListing(const std::string& id, const std::function<void()>& ask);

  // An empty id counts all requests for the path; otherwise the query's id has to match, and a
  // request without one is left out.
  int requests(const std::string& path, const std::string& id = "") {
    int n = 0;
    for (auto& e : readLog(logFile)) {
      if (e["path"] != path) continue;
      if (!id.empty() && e["query"].value("id", "") != id) continue;
      ++n;
    }
    return n;
  }

  std::vector<std::string> logLines() { return captured.lines(); }
  bool logged(const std::string& text) {
    for (auto& l : captured.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Empties the queue without waiting, so a second call returns just what arrived after the first.
  std::vector<devices::EventType> drainDeviceEvents() {
    std::vector<devices::EventType> out;
    while (auto e = deviceEvents->tryReceive()) out.push_back(e->Type);
    return out;
  }

  static std::vector<json> readLog(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  // Log lines can come from several threads, so they are added and copied under one lock. It is
  // declared before the logger that writes into it and so outlives that logger.
  struct Captured {
    std::mutex mu;
    std::vector<std::string> lines_;
    std::vector<std::string> lines() {
      std::lock_guard lk(mu);
      return lines_;
    }
  } captured;

  TempDir tmp;
  fs::path pkiDir, scenarioFile, logFile;
  // A list, because its elements stay where they were built; adding another does not move a
  // variable guard already in force.
  std::list<ScopedEnv> env;
  Endpoints where;
  applog::Log appLog;
  std::unique_ptr<StandIn> standIn;
  // Declared ahead of the configuration, manager and poller that were given it, so it is destroyed
  // after them.
  core::Logger log{[this](std::string_view line) {
    std::lock_guard lk(captured.mu);
    captured.lines_.emplace_back(line);
  }};
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<db::Store> store;
  std::shared_ptr<devices::PasswordStore> pins;
  std::shared_ptr<ListedTokens> provider;
  std::unique_ptr<devices::Manager> manager;
  std::shared_ptr<devices::EventQueue> deviceEvents;
  std::shared_ptr<AppEvents> appEvents;
  std::unique_ptr<Poller> poller;
  Recorder events;
  std::mutex uploadsMu;
  std::vector<std::string> uploads;
  std::mutex clockMu;
  // Starts at the real time and then moves only through advance, so two readings without an
  // advance between them are equal.
  core::SysTime clock = core::now();
};

// Forty characters, the same length the serve-mode test expects of a real token's id.
const std::string kTokA(40, 'a');
const std::string kTokB(40, 'b');
const char* const kList = "/SPVWS2/rest/listaMesaje";
const char* const kDownload = "/SPVWS2/rest/descarcare";

// The first listing is held for 600000 ms, ten minutes, so the fetch is certain to be running when
// ask is called. Canceling the fetch then frees the poller. The caller's request must lead to
// exactly one further run, which stores the message, and must not have started before that.
void PollerTest::askWhileAFetchHoldsTheListing(const std::string& id, const std::function<void()>& ask) {
  const json messages = json::array({message(id, "11111111", "RECIPISA", 30)});
  writeScenario(
      {{"messages", messages}, {"rules", json::array({{{"path", kList}, {"delayMs", 600000}, {"times", 1}}})}});
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();
  auto [ctx, cancel] = core::Context::background().withCancel();
  poller->Start(ctx);
  auto [fetchCtx, stopFetch] = core::Context::background().withCancel();
  std::thread fetch([this, c = fetchCtx] { (void)poller->FetchMaxDevice(c, kTokA); });
  // The request has to arrive while the fetch is running; without this wait ask could get in first
  // and run at once.
  events.waitFor("poll-running", {{"running", true}});

  ask();
  // Gives the background loop time to handle the request, so the count below shows that it was put
  // off and not merely unread.
  poller->WaitIdleForTesting();
  EXPECT_EQ(events.count("poll-running", {{"running", true}}), 1) << "nothing starts while the fetch runs";

  // The rule has to be gone before the fetch is stopped, since the waiting run starts as soon as
  // the poller is free and reads the listing.
  writeScenario({{"messages", messages}});
  stopFetch();
  fetch.join();
  // The first "false" ends the canceled fetch, the second the run that was waiting. The store is
  // read after both.
  events.waitFor("poll-running", {{"running", false}}, 2);
  EXPECT_EQ(events.count("poll-running", {{"running", true}}), 2);
  // Two checks: the query worked, and it found a message.
  auto m = store->GetMessage(kTokA, id);
  EXPECT_TRUE(m && *m);
  cancel();
}

TEST_F(PollerTest, StoresListingOfThreeCompaniesAndDownloadsEveryDocumentOnce) {
  json msgs =
      json::array({message("5001", "11111111", "RECIPISA", 30), message("5002", "22222222", "DECIZIE", 90),
                   message("5003", "33333333", "EXTRAS DE CONT", 600), message("5004", "11111111", "SOMATIE", 3000)});
  writeScenario({{"messages", msgs}});
  plug({{token(kTokA, "Token Firma"), kPIN}});
  makePoller();

  poller->pollOnce(core::Context::background(), true);

  auto rows = store->GetAllMessages();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 4u);
  std::set<std::string> cifs;
  for (const auto& m : *rows) {
    cifs.insert(m.CIF);
    EXPECT_EQ(m.DeviceID, kTokA);
    EXPECT_TRUE(m.CreatedAtISO.ends_with("Z")) << m.CreatedAtISO;
    ASSERT_FALSE(m.DownloadPath.empty()) << m.ID;
    auto created = core::parseRFC3339(m.CreatedAtISO);
    ASSERT_TRUE(created);
    // Works out the path again from the stored row alone. The result has to equal the saved one
    // even though the file now exists, so neither the name nor the folder may depend on the moment
    // of download.
    auto want =
        storage::EnsureDownloadPath((tmp.path / "downloads").string(), kTokA, "Token Firma", m.Type, *created, m.ID);
    ASSERT_TRUE(want);
    EXPECT_EQ(m.DownloadPath, *want);
    auto bytes = core::readFile(m.DownloadPath);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, pdfBytes(m.ID));
    // Masking with all permission bits and comparing with 0600 means that just the owner can read
    // or write the document.
    EXPECT_EQ(fs::status(m.DownloadPath).permissions() & fs::perms::all, fs::perms(0600));
  }
  EXPECT_EQ(cifs, (std::set<std::string>{"11111111", "22222222", "33333333"}));
  EXPECT_EQ(requests(kDownload), 4);
  EXPECT_EQ(events.count("history-updated"), 1);
  EXPECT_EQ(events.count("poll-running", {{"running", true}}), 1);
  EXPECT_EQ(events.count("poll-running", {{"running", false}}), 1);
  EXPECT_EQ(uploads.size(), 4u);
  EXPECT_GT(cfg->GetLastFetchUnix(kTokA), 0);
  EXPECT_EQ(cfg->LastMessageIDs()[kTokA], "5001");  // the newest
  auto devEvents = drainDeviceEvents();
  EXPECT_NE(std::find(devEvents.begin(), devEvents.end(), devices::EventType::MessagesUpdated), devEvents.end());
  EXPECT_EQ(appEvents->rec.count("toast", {{"id", "poller"},
                                           {"message", "4 mesaje noi descărcate"},
                                           {"loading", false},
                                           {"persistent", false},
                                           {"deadline", 0}}),
            1);

  // Nothing new: no download, no "history-updated", the notice dismissed.
  poller->pollOnce(core::Context::background(), true);
  // The listing is asked for again, but the download count stays at 4: the stored rows decide what
  // is new.
  EXPECT_EQ(requests(kList), 2);
  EXPECT_EQ(requests(kDownload), 4);
  EXPECT_EQ(events.count("history-updated"), 1);
  EXPECT_EQ(uploads.size(), 4u);
  EXPECT_TRUE(logged("poller: no new messages for Token Firma"));
}

// The rule fails two downloads and lets the third through. The first failure at 0 s sets a delay
// of 60 s, so the poll at 59 s skips and the one at 61 s tries. That second failure doubles the
// delay to 120 s, due at 181 s: the poll at 180 s skips and the one at 182 s succeeds.
TEST_F(PollerTest, FailedDownloadIsRetriedOnlyAfterItsGrowingDelay) {
  writeScenario({{"messages", json::array({message("6001", "11111111", "RECIPISA", 30)})},
                 {"rules", json::array({{{"path", kDownload}, {"status", 503}, {"text", "busy"}, {"times", 2}}})}});
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();
  auto pending = [&] {
    auto p = store->GetPendingMessages(kTokA);
    // A failed query gives 99, which cannot match the 0 or 1 the checks expect.
    return p ? p->size() : 99u;
  };

  poller->pollOnce(core::Context::background(), true);  // 1st failure: 1 minute
  EXPECT_EQ(requests(kDownload), 1);
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(logged("poller: download failed for 6001: server error: 503 Service Unavailable"));

  advance(59s);
  poller->pollOnce(core::Context::background(), true);
  EXPECT_EQ(requests(kDownload), 1) << "tried again before its delay";
  EXPECT_TRUE(logged("poller: skipping download for 6001 until "));

  advance(2s);
  poller->pollOnce(core::Context::background(), true);  // 2nd failure: 2 minutes
  EXPECT_EQ(requests(kDownload), 2);

  advance(119s);
  poller->pollOnce(core::Context::background(), true);
  EXPECT_EQ(requests(kDownload), 2);

  advance(2s);
  poller->pollOnce(core::Context::background(), true);
  EXPECT_EQ(requests(kDownload), 3);
  EXPECT_EQ(pending(), 0u);
  // Five polls ran and the message was still pending at the start of each, including the two that
  // skipped it.
  EXPECT_EQ(events.count("history-updated"), 5) << "every cycle with a pending message reports";
}

// The answer has an HTML body where a PDF is expected. The message stays stored with an empty
// path, no file appears, and the next try after the delay gets the real document.
TEST_F(PollerTest, PageInsteadOfDocumentFailsTheDownloadAndKeepsItPending) {
  const std::string page =
      "<html><head><title>Request Rejected</title></head><body>The requested URL was rejected. "
      "Please consult with your administrator.</body></html>";
  writeScenario({{"messages", json::array({message("6101", "11111111", "RECIPISA", 30)})},
                 {"rules", json::array({{{"path", kDownload}, {"text", page}, {"times", 1}}})}});
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();

  poller->pollOnce(core::Context::background(), true);
  auto m = store->GetMessage(kTokA, "6101");
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE((*m)->DownloadPath.empty());
  EXPECT_TRUE(
      logged("poller: download failed for 6101: download returned no document: body starts with "
             "\"<html><head><title>Request Rejected</title>"));
  std::size_t files = 0;
  // Folders are made only for a document in hand.
  if (fs::exists(tmp.path / "downloads"))
    for (auto& e : fs::recursive_directory_iterator(tmp.path / "downloads"))
      if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 0u) << "nothing is saved under the document's name";

  // One second past the first delay of 60 s.
  advance(61s);
  poller->pollOnce(core::Context::background(), true);
  m = store->GetMessage(kTokA, "6101");
  ASSERT_TRUE(m && *m);
  ASSERT_FALSE((*m)->DownloadPath.empty());
  EXPECT_EQ(*core::readFile((*m)->DownloadPath), pdfBytes("6101"));
}

// Both ids lead to the same SoftHSM token, so the stored PIN is the sole difference that matters:
// "0000" is refused for Alfa, while Beta logs in and gets the message.
TEST_F(PollerTest, WrongPINAsksForItAgainAndTheOtherTokenStillPolls) {
  writeScenario({{"messages", json::array({message("7001", "11111111", "RECIPISA", 30)})}});
  plug({{token(kTokA, "Alfa"), "0000"}, {token(kTokB, "Beta"), kPIN}});
  // Throws away the events from plugging in, so a PasswordMissing found later was caused by the
  // poll.
  drainDeviceEvents();
  makePoller();

  poller->pollOnce(core::Context::background(), true);

  EXPECT_TRUE(logged("poller: stored PIN invalid for Alfa, prompting again"));
  auto has = pins->Has(kTokA);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has) << "the wrong PIN is forgotten";
  auto devEvents = drainDeviceEvents();
  EXPECT_NE(std::find(devEvents.begin(), devEvents.end(), devices::EventType::PasswordMissing), devEvents.end());
  EXPECT_EQ(cfg->GetLastFetchUnix(kTokA), 0);
  auto rows = store->GetMessagesByDevice(kTokB, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE(rows->front().DownloadPath.empty());

  // Without a PIN the token is skipped with its notice.
  poller->pollOnce(core::Context::background(), true);
  EXPECT_TRUE(logged("poller: missing PIN for Alfa, skipping"));
  EXPECT_GE(appEvents->rec.count("toast", {{"id", "poller"},
                                           {"message", "PIN lipsă pentru Alfa"},
                                           {"loading", false},
                                           {"persistent", false},
                                           {"deadline", 0}}),
            1);
}

TEST_F(PollerTest, ServerErrorLeavesTheLastFetchTimeAlone) {
  writeScenario({{"messages", json::array({message("8001", "11111111", "RECIPISA", 30)})},
                 {"rules", json::array({{{"path", kList}, {"status", 503}, {"text", "down"}}})}});
  plug({{token(kTokA, "Token"), kPIN}});
  // 26 hours back falls on an earlier calendar day at any hour, even when a clock change makes a
  // day 25 hours long.
  int64_t before = core::unixMillis(clock - 26h);
  ASSERT_TRUE(cfg->SetLastFetchUnix(kTokA, before));
  makePoller();

  poller->pollOnce(core::Context::background(), true);

  EXPECT_EQ(cfg->GetLastFetchUnix(kTokA), before);
  EXPECT_TRUE(logged("poller: ANAF server error for Token (503 Service Unavailable), will retry next cycle"));
  EXPECT_TRUE(logged("poller: no sources ready for polling"));
  auto all = readLog(logFile);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["query"]["zile"], "59") << "a fetch on another day looks back 59 days";
}

// The answer has an "eroare" text and no message list, yet it must count as a successful fetch:
// the fetch time is set and the source is not reported as unready.
TEST_F(PollerTest, NoMessagesAnswerWithDiacriticsCountsAsAnEmptyWindow) {
  writeScenario(
      {{"rules",
        json::array({{{"path", kList},
                      {"json", {{"eroare", "Nu există mesaje în ultimele 50 zile"}, {"titlu", "Lista Mesaje"}}}}})}});
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();

  poller->pollOnce(core::Context::background(), true);

  EXPECT_TRUE(logged("poller: no messages for Token in the last 50 days"));
  EXPECT_FALSE(logged("no sources ready for polling"));
  EXPECT_GT(cfg->GetLastFetchUnix(kTokA), 0);
}

TEST_F(PollerTest, ListingWithAnInvalidByteInOneMessageKeepsEveryMessage) {
  // Raw bytes: the rule's file is served as it is.
  std::string body =
      R"({"mesaje":[{"id":"9101","cif":"11111111","tip":"RECIPISA","data_creare":"01.12.2026 10:00:00","detalii":"Recipis)";
  // Added as a separate string because a raw literal would keep \xE3 as four characters instead of
  // one byte.
  body += "\xE3";  // Latin-1 "ă", not UTF-8
  body +=
      R"("},{"id":"9102","cif":"11111111","tip":"RECIPISA","data_creare":"02.12.2026 10:00:00","detalii":"ok"}],"titlu":"t"})";
  std::ofstream(tmp.path / "docs" / "listing.json", std::ios::binary) << body;
  writeScenario(
      {{"messages",
        json::array({message("9101", "11111111", "RECIPISA", 30), message("9102", "11111111", "RECIPISA", 30)})},
       {"rules",
        json::array({{{"path", kList}, {"file", "docs/listing.json"}, {"contentType", "application/json"}}})}});
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();

  poller->pollOnce(core::Context::background(), true);

  auto m = store->GetMessage(kTokA, "9101");
  ASSERT_TRUE(m && *m);
  // The single bad byte has become EF BF BD, the UTF-8 form of the replacement character U+FFFD;
  // the rest of the text is untouched.
  EXPECT_EQ((*m)->Details, "Recipis\xEF\xBF\xBD");
  auto other = store->GetMessage(kTokA, "9102");
  ASSERT_TRUE(other && *other);
}

TEST_F(PollerTest, AutoPollOffIgnoresTicksAndReadinessButServesRequests) {
  writeScenario({{"messages", json::array({message("9201", "11111111", "RECIPISA", 30)})}});
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();
  auto [ctx, cancel] = core::Context::background().withCancel();
  poller->Start(ctx);

  poller->NotifyFrontendReady();
  poller->TickForTesting();
  // Waiting until the loop is idle makes the zeros below mean "handled and ignored", not "not
  // handled yet".
  poller->WaitIdleForTesting();
  EXPECT_EQ(events.count("poll-running"), 0);
  EXPECT_EQ(events.count("spv-next-poll"), 0);

  poller->TriggerPoll();
  poller->WaitIdleForTesting();
  EXPECT_EQ(events.count("poll-running", {{"running", true}}), 1);
  EXPECT_EQ(requests(kList), 1);
  ASSERT_EQ(events.count("spv-next-poll"), 1);

  // Switched on: a tick polls once the minute since the last cycle is over.
  ASSERT_TRUE(cfg->SetAutoPollEnabled(true));
  advance(61s);
  poller->TickForTesting();
  poller->WaitIdleForTesting();
  EXPECT_EQ(requests(kList), 2);
  // Readiness soon after a poll only announces the next one.
  poller->NotifyFrontendReady();
  poller->WaitIdleForTesting();
  EXPECT_EQ(requests(kList), 2);
  auto all = events.all();
  ASSERT_EQ(all.back().first, "spv-next-poll");
  // The next poll is an hour after the last: 60 * 60 * 1000 = 3600000 ms. The event has to be the
  // newest one, as it is the answer to the readiness call.
  EXPECT_EQ(all.back().second["nextPollAt"], poller->LastPollUnix() + 60 * 60 * 1000);
  cancel();
}

// Here the poller is started before the token appears, so that plugging in and typing the PIN both
// reach the running loop as events.
TEST_F(PollerTest, PINTypedRightAfterPluggingInPollsAtOnce) {
  writeScenario({{"messages", json::array({message("9301", "11111111", "RECIPISA", 30)})}});
  makePoller();
  auto [ctx, cancel] = core::Context::background().withCancel();
  poller->Start(ctx);

  // Plugged in without a PIN: the cycle this starts can only skip the token.
  plug({{token(kTokA, "Token"), ""}});
  events.waitFor("poll-running", {{"running", false}}, 1);
  EXPECT_EQ(requests(kList), 0);

  // The PIN typed seconds later is used at once, not an hour later.
  ASSERT_TRUE(manager->StorePassword(kTokA, kPIN));
  // The count includes the cycle that skipped the token, so the one started by the PIN is number
  // 2.
  events.waitFor("poll-running", {{"running", false}}, 2);
  EXPECT_EQ(requests(kList), 1);
  cancel();
}

// A poll on another thread is stuck in a held listing while the fetches are tried. After it is
// canceled the same fetches must work, which shows that a refusal or a cancellation does not leave
// the poller marked as busy.
TEST_F(PollerTest, FullHistoryFetchIsRefusedWhileAPollRuns) {
  writeScenario({{"messages", json::array({message("9301", "11111111", "RECIPISA", 30)})},
                 {"rules", json::array({{{"path", kList}, {"delayMs", 600000}, {"times", 1}}})}});
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread cycle([&, c = ctx] { poller->pollOnce(c, true); });
  events.waitFor("poll-running", {{"running", true}});

  auto st = poller->FetchMaxDevice(core::Context::background(), kTokA);
  ASSERT_FALSE(st);
  // The error is checked by kind, because callers need to tell "busy" from a fetch that really
  // failed.
  EXPECT_TRUE(st.error().is(ErrPollBusy)) << st.error().text();
  auto cifSt = poller->FetchMaxCIF(core::Context::background(), "11111111");
  EXPECT_FALSE(cifSt);  // no source has the company yet
  EXPECT_EQ(events.count("poll-running"), 1) << "a refused fetch emits nothing";

  cancel();  // the held listing (or the cycle before it) ends with the cycle's context
  cycle.join();
  EXPECT_EQ(events.count("poll-running", {{"running", false}}), 1);
  EXPECT_FALSE(poller->IsPollRunning());
  writeScenario({{"messages", json::array({message("9301", "11111111", "RECIPISA", 30)})}});

  // Free again: the full history of the token lists 59 days and takes the
  // messages in; a company's fetch does not move the fetch time.
  ASSERT_TRUE(poller->FetchMaxDevice(core::Context::background(), kTokA));
  auto lastListing = [&] {
    auto all = readLog(logFile);
    // Searches from the end, since downloads are logged after the listing that led to them.
    return std::find_if(all.rbegin(), all.rend(), [](auto& e) { return e["path"] == kList; })->at("query");
  };
  EXPECT_EQ(lastListing(), json({{"zile", "59"}}));
  int64_t fetched = cfg->GetLastFetchUnix(kTokA);
  EXPECT_GT(fetched, 0);
  // With the clock an hour further on, a company's fetch that did set the fetch time would give a
  // different value below.
  advance(3600s);
  // The spaces are there on purpose: the query checked next must have the code without them.
  ASSERT_TRUE(poller->FetchMaxCIF(core::Context::background(), "  11111111 "));
  EXPECT_EQ(lastListing(), json({{"zile", "59"}, {"cif", "11111111"}}));
  EXPECT_EQ(cfg->GetLastFetchUnix(kTokA), fetched);
}

TEST_F(PollerTest, PollRequestedDuringAFullHistoryFetchRunsWhenItEnds) {
  // A PIN typed meanwhile asks for a cycle: it cannot start while the fetch
  // holds the listing, and is not lost.
  askWhileAFetchHoldsTheListing("9351", [&] { poller->TriggerPoll(); });
}

TEST_F(PollerTest, RestoredCompanyGetsItsLongestHistoryOnceTheRunningFetchEnds) {
  // Nothing remembers which source brought the company: every usable one is
  // asked for its 59 days.
  askWhileAFetchHoldsTheListing("9361", [&] { poller->RequestHistory(" 11111111 "); });
  auto all = readLog(logFile);
  // The newest listing belongs to the run that waited, not to the fetch that was canceled.
  auto last = std::find_if(all.rbegin(), all.rend(), [](auto& e) { return e["path"] == kList; });
  ASSERT_NE(last, all.rend());
  EXPECT_EQ(last->at("query"), json({{"zile", "59"}, {"cif", "11111111"}}));
}

TEST_F(PollerTest, IgnoredCompanyIsDroppedAndListingAtTheCapWarns) {
  // One message of the ignored company plus 499 generated ones makes 500 listed and 499 stored.
  // The warning must go by the listed number; counting after the ignored one is dropped would give
  // 499 and miss the cap.
  json sc = {{"messages", json::array({message("9401", "44444444", "RECIPISA", 30)})},
             {"generate", {{"count", 499}, {"cifs", {"55555555"}}, {"idStart", 100000}, {"pdfSize", 0}}}};
  writeScenario(sc);
  ASSERT_TRUE(cfg->SetCIFIgnored("44444444", true));
  plug({{token(kTokA, "Token"), kPIN}});
  makePoller();

  poller->pollOnce(core::Context::background(), true);
  // The limit of 1000 is above what can be stored, so the query itself does not cut the count.
  auto rows = store->GetMessagesByDevice(kTokA, 1000);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 499u);
  for (auto& m : *rows) ASSERT_NE(m.CIF, "44444444");
  json capNotice = {{"id", "poller-truncat"},
                    {"message", "ANAF a returnat numărul maxim de mesaje pentru Token; lista poate fi incompletă"},
                    {"loading", false},
                    {"persistent", true},
                    {"deadline", 0}};
  EXPECT_EQ(appEvents->rec.count("toast", capNotice), 1) << "500 listed, one of them ignored";
  EXPECT_TRUE(logged("poller: response for Token may be truncated at 500 messages"));
}

}  // namespace
