// The cloud sync as the user meets it: an archive of a few hundred messages
// over three companies, a sign-in, a sync with failures, and a restart that
// sends what was left.
#include <gtest/gtest.h>

#include <set>

#include "../support/norvane_serve.h"
#include "../support/temp_dir.h"
#include "../support/zarn_standin.h"
#include "archive.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvane::testutil::NorvaneServer;

TEST(ZarnSyncServe, SyncsThreeCompaniesRetriesFailuresAfterARestartAndMarksOnlyWhatWasAccepted) {
  norvane::testutil::ZarnStandin zarn;
  ASSERT_TRUE(zarn.ok());
  norvane::testutil::TempDir dir;
  fs::path root = dir.path();
  auto env = norvane::testutil::privateHome(root, (root / "bin").string() + ":/usr/bin:/bin");
  fs::create_directories(root / "bin");
  // bin comes first in the PATH built above, so a lookup of xdg-open finds this script before the
  // desktop's own, and the sign-in needs no person.
  fs::create_symlink(fs::path(NORVANE_SOURCE_DIR) / "tools/devstack/zarn/fake-browser.js", root / "bin/xdg-open");

  const std::vector<std::string> cifs{"12345678", "87654321", "11223344", "99999999"};
  std::vector<norvane::db::Message> archive;
  {
    // The archive is written straight into the server's configuration folder, inside a block that
    // closes the database before the server starts on it.
    norvane::core::Logger quiet([](std::string_view) {});
    auto cfg = norvane::config::Store::NewStoreAt(root / "config/norvane", quiet);
    ASSERT_TRUE(cfg);
    auto store = norvane::db::Store::NewStore(root / "config/norvane");
    ASSERT_TRUE(store);
    archive = norvane::testutil::writeArchive(
        **store, **cfg, root / "downloads", cifs, 100, 2000,
        {{"12345678", true}, {"87654321", true}, {"11223344", true}, {"99999999", false}});
    ASSERT_TRUE((*store)->Close());
  }
  // Ten messages the platform refuses in three ways, and one whose file is gone.
  std::vector<std::string> refused{"12345678-0003", "12345678-0050", "87654321-0000", "87654321-0099", "11223344-0007",
                                   "11223344-0008", "11223344-0009", "11223344-0042", "12345678-0099", "87654321-0044"};
  ASSERT_TRUE(zarn.set({{"platform", {{"failIds", refused}, {"failMode", "success_false"}}}}));
  // Only the document goes; its database row still names the path. The message therefore counts as
  // pending but cannot be sent, the eleventh failure beside the ten refused ids.
  fs::remove(root / "downloads/11223344/11223344-0060.pdf");

  env.insert(env.end(), {"NORVANE_TEST_HOOKS=1", "NORVANE_TEST_ZARN_SYNC_PAUSE_MS=0",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                         "NORVANE_ZARN_AUTH_URL=" + zarn.url(), "NORVANE_ZARN_API_URL=" + zarn.url()});
  {
    NorvaneServer app;
    ASSERT_TRUE(app.start(root, env));
    // The event stream is opened before Login and the sync, so that their events cannot pass
    // before anyone listens.
    auto ev = app.events();
    EXPECT_EQ(app.call("SpvService", "GetZarnSyncStatus")["result"],
              (json{{"running", false}, {"last_sync", ""}, {"pending", 0}, {"error", ""}}));
    ASSERT_EQ(app.call("AuthService", "Login")["ok"], true);
    ASSERT_TRUE(ev->waitFor("event: auth:login-success\n")) << ev->text();

    auto chosen = app.call("SpvService", "GetZarnUploadCIFs");
    // The company that was set to false is absent from the answer, not listed as false.
    EXPECT_EQ(chosen["result"], (json{{"11223344", true}, {"12345678", true}, {"87654321", true}}));
    ASSERT_EQ(app.call("SpvService", "TriggerZarnSync")["ok"], true);
    ASSERT_TRUE(ev->waitFor("event: zarn-sync-complete\n")) << ev->text();
    // The closing status is an event of its own. Without this wait, statuses.back() below could
    // still be one from the middle of the run.
    ASSERT_TRUE(ev->waitFor("\"running\":false")) << ev->text();

    auto complete = ev->payloads("zarn-sync-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["synced"], 300 - 11);
    // pending: 0 at the start, up by each company's count, down by one per accepted message.
    auto statuses = ev->payloads("zarn-sync-status");
    // One status opens the run, one closes it and each accepted message adds one. The rises for
    // the companies come on top, hence a lower bound.
    ASSERT_GE(statuses.size(), 2u + 289u);
    EXPECT_EQ(statuses.front()["pending"], 0);
    EXPECT_EQ(statuses.front()["running"], true);
    int64_t prev = 0, downs = 0;
    // The first and last statuses are left out: the last repeats the pending count, and a
    // difference of 0 would fail the check for a rise of 100. If 12345678 went first, the count
    // would go 0, 100, down to 3 (0003, 0050 and 0099 are refused), then 103.
    for (size_t i = 1; i + 1 < statuses.size(); ++i) {
      int64_t p = statuses[i]["pending"];
      if (p < prev) {
        EXPECT_EQ(p, prev - 1);
        ++downs;
      } else {
        // An unchanged count lands here too and fails, so a refused message must not publish a
        // status that repeats the old number.
        EXPECT_EQ(p - prev, 100) << "a company's messages join at once";
      }
      prev = p;
    }
    EXPECT_EQ(downs, 289);
    EXPECT_EQ(statuses.back()["running"], false);
    EXPECT_EQ(statuses.back()["pending"], 11) << "the ones not accepted stay pending";
    // Refused messages and a missing document do not make the run itself an error.
    EXPECT_EQ(statuses.back()["error"], "");
    std::string lastSync = statuses.back()["last_sync"];
    EXPECT_EQ(app.call("SpvService", "GetZarnLastSync")["result"], lastSync);
    auto status = app.call("SpvService", "GetZarnSyncStatus")["result"];
    EXPECT_EQ(status, statuses.back());
    // Companies without a label were named from the account's tenants.
    EXPECT_TRUE(ev->waitFor("event: cif-labels-updated\n"));
    // The server has to be down before the database is opened again below, and a clean exit is
    // part of the test.
    EXPECT_EQ(app.stop(), 0);
  }
  auto received = zarn.state()["received"];
  std::set<std::string> got;
  for (const auto& r : received) {
    got.insert(r["identifier"].get<std::string>());
    EXPECT_EQ(r["id_solicitare"], "");
    EXPECT_EQ(r["file"]["filename"], r["identifier"].get<std::string>() + ".pdf");
  }
  // The list and the set of ids must both hold 289: a message sent twice would lengthen the list
  // but not the set.
  EXPECT_EQ(received.size(), 289u) << "each accepted message sent once";
  EXPECT_EQ(got.size(), 289u);
  for (const auto& id : refused) EXPECT_FALSE(got.count(id)) << id;
  for (const auto& m : archive) {
    if (m.CIF == "99999999") {
      EXPECT_FALSE(got.count(m.ID)) << "company switched off";
    }
  }

  // Only accepted messages are marked.
  {
    auto store = norvane::db::Store::NewStore(root / "config/norvane");
    ASSERT_TRUE(store);
    auto all = (*store)->GetAllMessages();
    ASSERT_TRUE(all);
    int marked = 0;
    for (const auto& m : *all) {
      // The comparison works both ways over all 400 rows: a mark without a delivery fails, and so
      // does a delivery without a mark.
      EXPECT_EQ(!m.ZarnSyncedAt.empty(), got.count(m.ID) == 1) << m.ID;
      marked += !m.ZarnSyncedAt.empty();
    }
    EXPECT_EQ(marked, 289);
    auto label = (*store)->GetCIFLabel("87654321");
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "CONTABILITATE DEMO SRL");
    ASSERT_TRUE((*store)->Close());
  }

  // The next run resumes with the unmarked messages once the platform takes them.
  ASSERT_TRUE(zarn.set({{"platform", {{"failIds", json::array()}}}}));
  // The document returns at the path the database row already holds, so the message can be sent
  // without touching the row.
  ASSERT_TRUE(norvane::core::writeFileAtomic(root / "downloads/11223344/11223344-0060.pdf", "%PDF-1.4\n%%EOF\n"));
  {
    NorvaneServer app;
    ASSERT_TRUE(app.start(root, env));
    auto ev = app.events();
    // There is no Login call in this run; the session must have survived the restart.
    EXPECT_EQ(app.call("AuthService", "IsLoggedIn")["result"], true);
    ASSERT_EQ(app.call("SpvService", "TriggerZarnSync")["ok"], true);
    ASSERT_TRUE(ev->waitFor("event: zarn-sync-complete\n")) << ev->text();
    ASSERT_TRUE(ev->waitFor("\"running\":false")) << ev->text();
    EXPECT_EQ(ev->payloads("zarn-sync-complete")[0]["synced"], 11);
    auto statuses = ev->payloads("zarn-sync-status");
    EXPECT_EQ(statuses.front()["pending"], 0);
    EXPECT_EQ(statuses.back()["pending"], 0);
    EXPECT_EQ(app.stop(), 0);
  }
  received = zarn.state()["received"];
  EXPECT_EQ(received.size(), 300u);
  got.clear();
  for (const auto& r : received) got.insert(r["identifier"].get<std::string>());
  EXPECT_EQ(got.size(), 300u) << "nothing sent twice";
}

}  // namespace
