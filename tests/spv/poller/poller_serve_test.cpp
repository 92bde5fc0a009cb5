// The norvane executable in serve mode with a token plugged into a virtual
// reader (pcscd), its keys on SoftHSM2 and the SPV stand-in: polls asked
// through the bridge, the documents on disk, and the program killed in the
// middle of an intake and started again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "db/store.h"
#include "private_pcscd.h"
#include "storage/password_store.h"
#include "support.h"
#include "virtual_card.h"

using namespace norvane;
using namespace norvane::spv::testing;
using json = nlohmann::json;
using norvane::devstack::PrivatePcscd;
using norvane::devstack::VirtualCard;

namespace {

constexpr const char* kPIN = "4321";

// Text arriving on a file descriptor or a stream, with waits for what it holds.
class Collected {
 public:
  void append(std::string_view s) {
    std::lock_guard lk(mu_);
    text_.append(s);
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until `s` occurs `n` times (or the source ends); true when it did.
  // The long limit only keeps a hung program from hanging the test.
  bool waitFor(const std::string& s, int n = 1) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::minutes(5), [&] { return countLocked(s) >= n || ended_; });
    return countLocked(s) >= n;
  }
  int count(const std::string& s) {
    std::lock_guard lk(mu_);
    return countLocked(s);
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  int countLocked(const std::string& s) const {
    int n = 0;
    for (auto at = text_.find(s); at != std::string::npos; at = text_.find(s, at + 1)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

std::string pdfBytes(const std::string& id) {
  return "%PDF-1.4\n% document " + id + "\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

class PollerServe : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path;
    for (auto d : {"config", "data", "run", "home", "docs", "nss"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms(0700));
    pkiDir = root / "ca";
    pki("ca.sh", {pkiDir.string()});
    softhsmConf = pki("softhsm-token.sh", {(root / "token").string(), pkiDir.string(), kPIN, "rsa"});
    scenarioFile = root / "scenario.json";
    requestLog = root / "requests.jsonl";
    writeScenario(json::object());
    standIn = std::make_unique<StandIn>(pkiDir, scenarioFile, requestLog);

    auto d = PrivatePcscd::start(true);
    ASSERT_TRUE(d) << "pcscd could not run here: " << d.error().text();
    daemon = std::move(*d);
    card = std::make_unique<VirtualCard>("127.0.0.1", daemon->port(0), VirtualCard::defaultATR());
    auto st = card->plug();
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(PrivatePcscd::waitForCard(PrivatePcscd::readerName(0), true));

    env = {"XDG_CONFIG_HOME=" + (root / "config").string(),
           "XDG_DATA_HOME=" + (root / "data").string(),
           "XDG_RUNTIME_DIR=" + (root / "run").string(),
           "HOME=" + (root / "home").string(),
           "PATH=/usr/bin:/bin",
           "DISPLAY=",
           "WAYLAND_DISPLAY=",
           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
           "PCSCLITE_CSOCK_NAME=" + daemon->socketPath(),
           "SOFTHSM2_CONF=" + softhsmConf,
           "SPV_PKCS11_MODULE=" + std::string(kSoftHSM),
           "NORVANE_SPV_URL=" + standIn->url(),
           "NORVANE_CA_FILE=" + (pkiDir / "ca.pem").string(),
           "NSS_DB_DIR=" + (root / "nss").string()};
  }

  void TearDown() override { stop(SIGKILL); }

  void writeScenario(const json& sc) { ASSERT_TRUE(core::writeFileAtomic(scenarioFile, sc.dump())); }

  json message(const std::string& id, const std::string& cif, const std::string& tip, int ageMinutes) {
    std::string file = "docs/" + id + ".pdf";
    std::ofstream(root / file, std::ios::binary) << pdfBytes(id);
    return {{"id", id}, {"cif", cif}, {"tip", tip}, {"ageMinutes", ageMinutes}, {"file", file}};
  }

  // Starts the program and its event stream; returns once it serves.
  void start() {
    output = std::make_unique<Collected>();
    events = std::make_unique<Collected>();
    std::vector<std::string> argv{NORVANE_BIN, "--serve", "--port", "0", "--serve-info", (root / "info.json").string()};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    ASSERT_EQ(posix_spawn(&pid, NORVANE_BIN, &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    reader = std::thread([fd = fds[0], out = output.get()] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(std::string_view(buf, static_cast<size_t>(n)));
      ::close(fd);
      out->end();
    });
    ASSERT_TRUE(output->waitFor("is serving on http://127.0.0.1:")) << output->text();
    auto info = json::parse(*core::readFile(root / "info.json"));
    port = info["port"];
    token = info["token"];
    eventClient = std::make_unique<httplib::Client>("127.0.0.1", port);
    eventClient->set_read_timeout(300, 0);
    eventThread = std::thread([this, ev = events.get()] {
      eventClient->Get(("/api/events?token=" + token).c_str(), [ev](const char* d, size_t n) {
        ev->append(std::string_view(d, n));
        return true;
      });
      ev->end();
    });
  }

  void stop(int sig) {
    if (pid > 0) {
      ::kill(pid, sig);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (eventClient) eventClient->stop();
    if (eventThread.joinable()) eventThread.join();
    if (reader.joinable()) reader.join();
    eventClient.reset();
  }

  json call(const std::string& method, json args = json::array()) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    json body = {{"object", "SpvService"}, {"method", method}, {"args", args}};
    auto r = c.Post("/api/call", {{"Authorization", "Bearer " + token}}, body.dump(), "application/json");
    EXPECT_TRUE(r) << "no answer to " << method;
    if (!r) return json();
    return json::parse(r->body);
  }

  // The token's identifier from the process log's line announcing it (the
  // event of the first listing may come before the event stream is open).
  std::string deviceID() {
    const std::string mark = "manager: device added ";
    EXPECT_TRUE(output->waitFor(mark)) << output->text();
    std::string text = output->text();
    auto at = text.find(mark);
    return at == std::string::npos ? "" : text.substr(at + mark.size(), 40);
  }

  // The PIN stored the way the program keeps it (protected, in its
  // database), while it runs.
  void storePIN(const std::string& id) {
    auto store = db::Store::NewStore(root / "config" / "norvane");
    ASSERT_TRUE(store) << store.error().text();
    auto pins = storage::NewSQLitePasswordStore(
        **store, storage::NewUserDataProtector({nullptr, root / "data" / "norvane" / "pin.key"}));
    ASSERT_TRUE(pins->Store(id, kPIN));
    ASSERT_TRUE((*store)->Close());
  }

  int requests(const std::string& path) {
    int n = 0;
    std::ifstream in(requestLog);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && json::parse(line)["path"] == path) ++n;
    return n;
  }

  // Every file under the downloads folder, by name relative to it.
  std::map<std::string, std::string> downloads() {
    std::map<std::string, std::string> out;
    fs::path dir = root / "config" / "norvane" / "downloads";
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = *core::readFile(e.path());
    return out;
  }

  TempDir tmp;
  fs::path root, pkiDir, scenarioFile, requestLog;
  std::string softhsmConf;
  std::unique_ptr<StandIn> standIn;
  std::unique_ptr<PrivatePcscd> daemon;
  std::unique_ptr<VirtualCard> card;
  std::vector<std::string> env;
  pid_t pid = -1;
  std::thread reader, eventThread;
  std::unique_ptr<Collected> output, events;
  std::unique_ptr<httplib::Client> eventClient;
  int port = 0;
  std::string token;
};

const char* const kList = "/SPVWS2/rest/listaMesaje";
const char* const kDownload = "/SPVWS2/rest/descarcare";

TEST_F(PollerServe, PollsThroughTheBridgeAndDownloadsEachDocumentOnce) {
  writeScenario({{"messages",
                  json::array({message("5001", "11111111", "RECIPISA", 30), message("5002", "22222222", "DECIZIE", 90),
                               message("5003", "33333333", "EXTRAS DE CONT", 600)})}});
  start();
  std::string id = deviceID();
  ASSERT_EQ(id.size(), 40u);
  // Plugged in without a PIN: skipped.
  ASSERT_TRUE(output->waitFor("poller: missing PIN for ")) << output->text();
  storePIN(id);

  // Automatic polling is off: readiness does nothing, a request polls.
  EXPECT_EQ(call("NotifyFrontendReady")["ok"], true);
  EXPECT_EQ(call("SyncAll")["ok"], true);
  ASSERT_TRUE(events->waitFor("event: history-updated")) << output->text();
  ASSERT_TRUE(events->waitFor("event: spv-next-poll"));
  auto files = downloads();
  ASSERT_EQ(files.size(), 3u) << output->text();
  for (auto& [name, bytes] : files) {
    std::string msgID = name.substr(name.size() - 8, 4);
    EXPECT_EQ(bytes, pdfBytes(msgID)) << name;
  }
  std::set<std::string> names;
  for (auto& [name, bytes] : files) names.insert(fs::path(name).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"RECIPISA_5001.pdf", "DECIZIE_5002.pdf", "EXTRAS_DE_CONT_5003.pdf"}));
  EXPECT_GT(call("GetLastPollTime")["result"].get<int64_t>(), 0);

  // A second poll finds nothing new and downloads nothing.
  EXPECT_EQ(call("SyncDevice", {id})["ok"], true);
  ASSERT_TRUE(events->waitFor("event: spv-next-poll", 2));
  EXPECT_EQ(requests(kDownload), 3);
  EXPECT_EQ(events->count("event: history-updated"), 1);
  EXPECT_EQ(events->count("event: spv-next-poll"), 2) << "readiness with automatic polling off announces nothing";

  // A full-history fetch asked while a poll holds its listing is refused.
  writeScenario({{"messages", json::array({message("5001", "11111111", "RECIPISA", 30)})},
                 {"rules", json::array({{{"path", kList}, {"delayMs", 600000}}})}});
  int running = events->count("\"running\":true");
  EXPECT_EQ(call("SyncAll")["ok"], true);
  ASSERT_TRUE(events->waitFor("\"running\":true", running + 1));
  EXPECT_EQ(call("IsPollRunning")["result"], true);
  EXPECT_EQ(call("FetchMaxDevice", {id})["ok"], true);
  EXPECT_TRUE(output->waitFor("fetchmax: error for " + id + ": o sincronizare este deja în curs")) << output->text();
  EXPECT_EQ(events->count("\"running\":true"), running + 1);
}

TEST_F(PollerServe, KilledDuringAnIntakeLosesNothingAndFinishesLater) {
  constexpr int kMessages = 300;
  writeScenario(
      {{"generate", {{"count", kMessages}, {"cifs", {"11111111", "22222222", "33333333"}}, {"pdfSize", 30000}}}});
  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  auto checkTree = [&](std::size_t& storedBefore) {
    auto store = db::Store::NewStore(root / "config" / "norvane");
    ASSERT_TRUE(store) << store.error().text();
    auto rows = (*store)->GetAllMessages();
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_GE(rows->size(), storedBefore) << "stored messages were lost";
    storedBefore = rows->size();
    for (auto& m : *rows) {
      if (m.DownloadPath.empty()) continue;
      auto bytes = core::readFile(m.DownloadPath);
      ASSERT_TRUE(bytes) << m.ID << ": " << bytes.error().text();
    }
    // Whatever lies under a document's name is whole.
    for (auto& [name, bytes] : downloads()) {
      if (!name.ends_with(".pdf") || fs::path(name).filename().string().starts_with(".")) continue;
      EXPECT_TRUE(bytes.starts_with("%PDF-") && bytes.ends_with("%%EOF\n")) << name << " is partial";
    }
    ASSERT_TRUE((*store)->Close());
  };

  std::size_t stored = 0;
  bool pinStored = false;
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    start();
    // A request before the token is listed would poll nothing.
    std::string id = deviceID();
    if (!pinStored) {
      storePIN(id);
      pinStored = true;
    }
    EXPECT_EQ(call("SyncAll")["ok"], true);
    // Killed after a random number of downloads of this run.
    int k = std::uniform_int_distribution<int>(1, 60)(rng);
    ASSERT_TRUE(events->waitFor("Se descarcă documentul", k)) << output->text();
    stop(SIGKILL);
    checkTree(stored);
  }

  start();
  deviceID();
  EXPECT_EQ(call("SyncAll")["ok"], true);
  ASSERT_TRUE(events->waitFor("event: history-updated")) << output->text();
  stop(SIGTERM);
  checkTree(stored);
  EXPECT_EQ(stored, static_cast<std::size_t>(kMessages));
  auto store = db::Store::NewStore(root / "config" / "norvane");
  ASSERT_TRUE(store);
  auto pending = (*store)->GetAllMessages();
  ASSERT_TRUE(pending);
  int withoutFile = 0;
  for (auto& m : *pending) withoutFile += m.DownloadPath.empty();
  EXPECT_EQ(withoutFile, 0);
  int documents = 0;
  for (auto& [name, bytes] : downloads()) {
    EXPECT_FALSE(fs::path(name).filename().string().starts_with(".nvpart-")) << "left behind: " << name;
    documents += name.ends_with(".pdf");
  }
  EXPECT_EQ(documents, kMessages);
}

}  // namespace
