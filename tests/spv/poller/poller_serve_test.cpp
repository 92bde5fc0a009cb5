// The norvane executable in serve mode with a token plugged into a virtual
// reader (pcscd), its keys on SoftHSM2 and the SPV stand-in: polls asked
// through the bridge, the documents on disk, and the program killed in the
// middle of an intake and started again.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../support/token_serve.h"
#include "core/files.h"
#include "db/store.h"
#include "support.h"

using namespace norvane;
using namespace norvane::spv::testing;
using json = nlohmann::json;

namespace {

// The id inside makes each document's bytes distinct, so a file saved under the wrong message's
// name would show.
std::string pdfBytes(const std::string& id) {
  return "%PDF-1.4\n% document " + id + "\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

class PollerServe : public testutil::TokenServeTest {
 protected:
  // Writes the document to disk at once and returns the listing entry that points to it by a path
  // relative to root.
  json message(const std::string& id, const std::string& cif, const std::string& tip, int ageMinutes) {
    std::string file = "docs/" + id + ".pdf";
    std::ofstream(root / file, std::ios::binary) << pdfBytes(id);
    return {{"id", id}, {"cif", cif}, {"tip", tip}, {"ageMinutes", ageMinutes}, {"file", file}};
  }

  void stop(int sig) { app.stop(sig); }

  // A missing answer marks the test as failed here, with the method's name, but still returns the
  // error object to the caller.
  json call(const std::string& method, json args = json::array()) {
    json r = app.call("SpvService", method, args);
    EXPECT_NE(r, (json{{"ok", false}, {"error", "no answer"}})) << "no answer to " << method;
    return r;
  }

  // Reads the log afresh on each call, so the count covers the requests since the log began, not
  // since the last call.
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
    fs::path dir = downloadsDir();
    // Before the first download the folder may not exist; that counts as no files.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = *core::readFile(e.path());
    return out;
  }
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
  ASSERT_TRUE(app.waitForOutput("poller: missing PIN for ")) << app.output();
  // Stored after the skip was seen in the output, so the polls below are the first that can use
  // the token.
  storePIN(id);

  // Automatic polling is off: readiness does nothing, a request polls.
  EXPECT_EQ(call("NotifyFrontendReady")["ok"], true);
  EXPECT_EQ(call("SyncAll")["ok"], true);
  ASSERT_TRUE(events->waitFor("event: history-updated")) << app.output();
  ASSERT_TRUE(events->waitFor("event: spv-next-poll"));
  auto files = downloads();
  ASSERT_EQ(files.size(), 3u) << app.output();
  for (auto& [name, bytes] : files) {
    // Takes the four digits before ".pdf": RECIPISA_5001.pdf has 17 characters, so 4 are cut at
    // offset 9, giving 5001. Ids of another length would break this.
    std::string msgID = name.substr(name.size() - 8, 4);
    EXPECT_EQ(bytes, pdfBytes(msgID)) << name;
  }
  std::set<std::string> names;
  for (auto& [name, bytes] : files) names.insert(fs::path(name).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"RECIPISA_5001.pdf", "DECIZIE_5002.pdf", "EXTRAS_DE_CONT_5003.pdf"}));
  EXPECT_GT(call("GetLastPollTime")["result"].get<int64_t>(), 0);

  // A second poll finds nothing new and downloads nothing.
  EXPECT_EQ(call("SyncDevice", {id})["ok"], true);
  // Waiting for the second announcement means the second poll is over before the counts are read.
  ASSERT_TRUE(events->waitFor("event: spv-next-poll", 2));
  EXPECT_EQ(requests(kDownload), 3);
  EXPECT_EQ(events->count("event: history-updated"), 1u);
  EXPECT_EQ(events->count("event: spv-next-poll"), 2u) << "readiness with automatic polling off announces nothing";

  // A full-history fetch asked while a poll holds its listing is refused.
  writeScenario({{"messages", json::array({message("5001", "11111111", "RECIPISA", 30)})},
                 {"rules", json::array({{{"path", kList}, {"delayMs", 600000}}})}});
  // Taken before the request, because earlier polls already left such lines; the wait must be for
  // one more than these.
  size_t running = events->count("\"running\":true");
  EXPECT_EQ(call("SyncAll")["ok"], true);
  ASSERT_TRUE(events->waitFor("\"running\":true", running + 1));
  EXPECT_EQ(call("IsPollRunning")["result"], true);
  // The call itself answers ok; the refusal shows in the program's output, and the unchanged
  // running count shows that no second run began.
  EXPECT_EQ(call("FetchMaxDevice", {id})["ok"], true);
  EXPECT_TRUE(app.waitForOutput("fetchmax: error for " + id + ": o sincronizare este deja în curs")) << app.output();
  EXPECT_EQ(events->count("\"running\":true"), running + 1);
}

// Three runs are cut off with SIGKILL and the fourth is left to finish. After each, the database
// and the download folder are opened from the test and compared with what the earlier checks saw.
TEST_F(PollerServe, KilledDuringAnIntakeLosesNothingAndFinishesLater) {
  constexpr int kMessages = 300;
  writeScenario(
      {{"generate", {{"count", kMessages}, {"cifs", {"11111111", "22222222", "33333333"}}, {"pdfSize", 30000}}}});
  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  // The count is an in-out parameter because gtest's ASSERT macros need a function returning void.
  // It carries over from run to run, so the number of stored rows may grow but not shrink.
  auto checkTree = [&](std::size_t& storedBefore) {
    auto store = db::Store::NewStore(root / "config" / "norvane");
    ASSERT_TRUE(store) << store.error().text();
    auto rows = (*store)->GetAllMessages();
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_GE(rows->size(), storedBefore) << "stored messages were lost";
    storedBefore = rows->size();
    for (auto& m : *rows) {
      // A row without a path is a download still to be made; a row with one must point to a
      // readable file, whatever moment the kill struck.
      if (m.DownloadPath.empty()) continue;
      auto bytes = core::readFile(m.DownloadPath);
      ASSERT_TRUE(bytes) << m.ID << ": " << bytes.error().text();
    }
    // Whatever lies under a document's name is whole.
    for (auto& [name, bytes] : downloads()) {
      // Hidden names are passed over here, since a kill may leave a part file; after the last run
      // those must be gone, which is checked at the end.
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
    // Stored in the first run alone, so later runs depend on the PIN having survived the kill.
    if (!pinStored) {
      storePIN(id);
      pinStored = true;
    }
    EXPECT_EQ(call("SyncAll")["ok"], true);
    // Killed after a random number of downloads of this run.
    int k = std::uniform_int_distribution<int>(1, 60)(rng);
    ASSERT_TRUE(events->waitFor("Se descarcă documentul", static_cast<size_t>(k))) << app.output();
    // SIGKILL cannot be caught, so the program gets no chance to tidy up.
    stop(SIGKILL);
    checkTree(stored);
  }

  start();
  deviceID();
  EXPECT_EQ(call("SyncAll")["ok"], true);
  ASSERT_TRUE(events->waitFor("event: history-updated")) << app.output();
  stop(SIGTERM);
  checkTree(stored);
  EXPECT_EQ(stored, static_cast<std::size_t>(kMessages));
  auto store = db::Store::NewStore(root / "config" / "norvane");
  ASSERT_TRUE(store);
  auto pending = (*store)->GetAllMessages();
  ASSERT_TRUE(pending);
  int withoutFile = 0;
  // The bool counts as 0 or 1, so this adds up the messages still lacking a document.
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
