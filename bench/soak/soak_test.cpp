// The program left to poll for a while, as a user's machine would: the real
// executable in serve mode with a token in the virtual reader, the SPV
// stand-in publishing new messages round after round and failing on a seeded
// schedule (5xx answers, dropped connections, slow answers), and the process
// killed with SIGKILL now and then. At the end, with the faults gone, every
// message the stand-in published is in the archive once, its file holding
// exactly the bytes served, with no file without a row, no row without its
// file and no half-written file left anywhere.
//
// NORVANE_SOAK_SEED picks the schedule (random when unset; printed either
// way), NORVANE_SOAK_ROUNDS how many rounds run (6 by default, the short
// replay ctest runs); soak.sh runs long ones.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../../tests/support/token_serve.h"
#include "core/files.h"
#include "core/strings.h"
#include "db/store.h"
#include "support.h"

using namespace norvane;
using namespace norvane::spv::testing;
using json = nlohmann::json;

namespace {

constexpr const char* kList = "/SPVWS2/rest/listaMesaje";
constexpr const char* kDownload = "/SPVWS2/rest/descarcare";
const char* const kCompanies[] = {"11111111", "22222222", "33333333"};
const char* const kTypes[] = {"RECIPISA", "FACTURA PRIMITA", "DECIZIE", "EXTRAS DE CONT"};

std::string sha256Hex(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return core::hexLower(std::string_view(reinterpret_cast<char*>(d), 32));
}

unsigned envNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

class Soak : public testutil::TokenServeTest {
 protected:
  // The published messages and this round's faults.
  void writeRound(json rules) {
    json list = json::array();
    for (const auto& m : published) list.push_back(m);
    writeScenario(json{{"messages", list}, {"rules", rules}});
  }

  // `n` new messages, each a document of its own size and bytes.
  void publish(int n, std::mt19937& rng) {
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(7000000 + published.size());
      size_t size = std::uniform_int_distribution<size_t>(200, 120000)(rng);
      std::string bytes = "%PDF-1.4\n% document " + id + "\n";
      while (bytes.size() < size) bytes += static_cast<char>(rng() & 0xff);
      bytes += "\n%%EOF\n";
      std::string file = "docs/" + id + ".pdf";
      std::ofstream(root / file, std::ios::binary) << bytes;
      served[id] = sha256Hex(bytes);
      published.push_back({{"id", id},
                           {"cif", kCompanies[rng() % 3]},
                           {"tip", kTypes[rng() % 4]},
                           {"ageMinutes", 5 + static_cast<int>(published.size() % 600)},
                           {"file", file}});
    }
  }

  // This round's faults, drawn from what the stand-in can do. Each is named
  // after its round: the stand-in counts a rule's answers by its text, and
  // the same rule in a later round must not find its answers used up.
  json faults(std::mt19937& rng, unsigned round) {
    json rules = json::array();
    auto some = [&](int pct) { return static_cast<int>(rng() % 100) < pct; };
    // One of the messages still to download, most likely.
    auto anyID = [&] {
      size_t recent = std::min<size_t>(published.size(), 40);
      return published[published.size() - 1 - rng() % recent]["id"].get<std::string>();
    };
    if (some(50)) rules.push_back({{"path", kList}, {"status", 503}, {"text", "<html>503</html>"}, {"times", 1}});
    if (some(50))
      rules.push_back({{"path", kDownload}, {"query", {{"id", anyID()}}}, {"status", 500}, {"times", 1 + rng() % 2}});
    if (some(50)) rules.push_back({{"path", kDownload}, {"status", 502}, {"text", "<html>502</html>"}, {"times", 1}});
    if (some(50)) rules.push_back({{"path", kDownload}, {"dropConnection", true}, {"times", 1 + rng() % 3}});
    if (some(40)) rules.push_back({{"path", kDownload}, {"delayMs", 20 + rng() % 200}, {"times", 3 + rng() % 10}});
    if (some(20))
      rules.push_back(
          {{"path", kDownload}, {"json", {{"titlu", "Descarcare mesaj"}, {"eroare", "Eroare interna"}}}, {"times", 1}});
    for (size_t i = 0; i < rules.size(); ++i) rules[i]["name"] = fmt::format("round {} fault {}", round, i);
    return rules;
  }

  json call(const std::string& method, json args = json::array()) {
    return app.call("SpvService", method, std::move(args));
  }

  // Rows of the archive that still wait for their document.
  size_t waiting() {
    auto store = db::Store::NewStore(root / "config" / "norvane");
    if (!store) return SIZE_MAX;
    auto rows = (*store)->GetAllMessages();
    size_t n = 0;
    if (rows)
      for (const auto& m : *rows) n += m.DownloadPath.empty();
    (void)(*store)->Close();
    return rows ? n : SIZE_MAX;
  }

  std::vector<json> published;
  std::map<std::string, std::string> served;  // id -> SHA-256 of its document
};

TEST_F(Soak, EveryPublishedMessageEndsInTheArchiveOnceWithItsBytes) {
  unsigned seed = envNumber("NORVANE_SOAK_SEED", std::random_device{}());
  unsigned rounds = envNumber("NORVANE_SOAK_ROUNDS", 6);
  std::mt19937 rng(seed);
  std::printf("soak: seed %u, %u rounds (NORVANE_SOAK_SEED=%u replays it)\n", seed, rounds, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::string id;
  int kills = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    publish(std::uniform_int_distribution<int>(5, 40)(rng), rng);
    writeRound(faults(rng, round));
    start();
    if (id.empty()) {
      id = deviceID();
      ASSERT_EQ(id.size(), 40u) << app.output();
      storePIN(id);
      // Its own polls too, every minute, besides the ones asked for here.
      ASSERT_EQ(call("SavePKCS11Settings", {{{"poll_interval_minutes", 1}}})["ok"], true);
      ASSERT_EQ(call("SetAutoPollEnabled", {true})["ok"], true);
    } else {
      deviceID();
    }
    size_t before = events->count("Se descarcă documentul");
    size_t polls = events->count("event: spv-next-poll");
    ASSERT_EQ(call("SyncAll")["ok"], true);
    if (rng() % 2 == 0) {
      // Killed in the middle of this round's downloads (or at its end, when
      // fewer are left than drawn).
      size_t k = 1 + rng() % 8;
      for (int i = 0; i < 2400; ++i) {
        if (events->count("Se descarcă documentul") >= before + k || events->count("event: spv-next-poll") > polls)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      app.stop(SIGKILL);
      ++kills;
    } else {
      EXPECT_TRUE(events->waitFor("event: spv-next-poll")) << app.output();
      EXPECT_EQ(app.stop(SIGTERM), 0);
    }
  }

  // The faults gone, polls until nothing waits (a failed download waits
  // for the next poll).
  writeRound(json::array());
  start();
  deviceID();
  for (int poll = 1; poll <= 5; ++poll) {
    size_t done = events->count("event: spv-next-poll");
    ASSERT_EQ(call("SyncAll")["ok"], true);
    ASSERT_TRUE(events->waitFor("event: spv-next-poll", done + 1)) << app.output();
    if (waiting() == 0) break;
  }
  EXPECT_EQ(app.stop(SIGTERM), 0);
  std::map<int, int> answers;
  std::ifstream log(root / "requests.jsonl");
  for (std::string line; std::getline(log, line);)
    if (!line.empty()) ++answers[json::parse(line).value("status", -1)];
  std::string byStatus;
  for (const auto& [status, n] : answers) byStatus += fmt::format(" {}x{}", n, status);
  std::printf(
      "soak: %zu messages over %u rounds, %d killed with SIGKILL; stand-in answers (count x status, 0 a dropped "
      "connection):%s\n",
      published.size(), rounds, kills, byStatus.c_str());

  auto store = db::Store::NewStore(root / "config" / "norvane");
  ASSERT_TRUE(store) << store.error().text();
  auto rows = (*store)->GetAllMessages();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*store)->Close());
  std::map<std::string, int> seen;
  std::set<fs::path> named;
  for (const auto& m : *rows) {
    SCOPED_TRACE("message " + m.ID);
    ++seen[m.ID];
    EXPECT_EQ(m.DeviceID, id);
    ASSERT_TRUE(served.contains(m.ID)) << "a row for a message never published";
    ASSERT_FALSE(m.DownloadPath.empty()) << "no document";
    auto bytes = core::readFile(m.DownloadPath);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(sha256Hex(*bytes), served[m.ID]) << m.DownloadPath;
    EXPECT_TRUE(named.insert(fs::path(m.DownloadPath)).second) << "two rows name " << m.DownloadPath;
  }
  EXPECT_EQ(seen.size(), served.size()) << "published messages missing from the archive";
  for (const auto& [msg, n] : seen) EXPECT_EQ(n, 1) << msg;
  // Nothing else on disk: no orphan document, no side file of a write.
  for (const auto& e : fs::recursive_directory_iterator(root / "config" / "norvane")) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".nvpart-") || name.ends_with(".norvane-partial") || name.ends_with(".tmp"))
        << "left behind: " << e.path();
    if (e.path().string().starts_with(downloadsDir().string() + "/")) {
      EXPECT_TRUE(named.contains(e.path())) << "a file no row names: " << e.path();
    }
  }
}

}  // namespace
