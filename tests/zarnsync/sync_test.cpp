// The sync service on its own, with a real database and configuration and
// the platform stand-in.
#include <gtest/gtest.h>

#include <condition_variable>

#include "../support/temp_dir.h"
#include "../support/zarn_standin.h"
#include "archive.h"
#include "zarnsync/service.h"

namespace norvane::zarnsync {
namespace {

// A token source the tests steer by setting its fields. A non-empty error wins over the token, so
// a test can make the token fail while the account still counts as signed in.
class Account : public auth::TokenSource {
 public:
  bool IsLoggedIn() override { return signedIn; }
  core::Result<std::string> GetAccessToken() override {
    if (!error.empty()) return core::fail(error);
    return token;
  }
  bool signedIn = true;
  std::string token;
  std::string error;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zarn.ok());
    account.token = zarn.accessToken();
    ASSERT_FALSE(account.token.empty());
    auto c2 = config::Store::NewStoreAt(dir.path() / "cfg", quiet);
    ASSERT_TRUE(c2);
    cfg = std::move(*c2);
    auto s = db::Store::NewStore(dir.path() / "cfg");
    ASSERT_TRUE(s);
    store = std::move(*s);
    auto h = zarn::newHTTPClient();
    ASSERT_TRUE(h);
    Service::Options o;
    o.apiURL = zarn.url();
    o.http = *h;
    o.pause = std::chrono::milliseconds(0);
    service = std::make_unique<Service>(&account, cfg.get(), store.get(), quiet, o);
    service->SetEmitter([this](const std::string& name, const nlohmann::json& p) {
      std::lock_guard lk(mu);
      events.emplace_back(name, p);
      cv.notify_all();
      // The hook runs with mu held, so it must not call named() or waitRunsEnded(), which lock the
      // same mutex and would hang.
      if (onEvent) onEvent(name, p);
    });
  }
  // Members are destroyed in reverse order, so mu, cv, events and onEvent would go before the
  // service whose emitter uses them. Resetting the service here ends it while they still exist.
  void TearDown() override { service.reset(); }
  std::vector<nlohmann::json> named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<nlohmann::json> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  // Counts the ended runs since the test began, not since this call, so a later wait must pass the
  // running total. Gives up with false after 60 seconds.
  bool waitRunsEnded(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] {
      size_t ends = 0;
      for (auto& [name, p] : events) ends += name == "zarn-sync-status" && p["running"] == false;
      return ends >= n;
    });
  }

  testutil::ZarnStandin zarn;
  testutil::TempDir dir;
  core::Logger quiet{[](std::string_view) {}};
  Account account;
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<db::Store> store;
  std::unique_ptr<Service> service;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::function<void(const std::string&, const nlohmann::json&)> onEvent;
};

TEST_F(SyncTest, SignedOutRunsDoNothing) {
  testutil::writeArchive(*store, *cfg, dir.path() / "dl", {"12345678"}, 3, 100, {{"12345678", true}});
  account.signedIn = false;
  service->syncAll();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(zarn.state()["requests"].size(), 0u);
}

TEST_F(SyncTest, TokenFailureEndsTheRunWithAnAuthError) {
  testutil::writeArchive(*store, *cfg, dir.path() / "dl", {"12345678"}, 3, 100, {{"12345678", true}});
  account.error = "failed to refresh token: session expired";
  service->syncAll();
  auto st = service->GetStatus();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, "auth error: failed to refresh token: session expired");
  // One status for the start and one for the end: the run stops at the token and reports nothing
  // for the three waiting messages.
  EXPECT_EQ(named("zarn-sync-status").size(), 2u);
}

// Of eight messages, four belong to a company that is off and one is refused, so three are marked:
// 0000, 0002 and 0003 of 12345678.
TEST_F(SyncTest, AnswersDecideWhatIsMarked) {
  auto msgs = testutil::writeArchive(*store, *cfg, dir.path() / "dl", {"12345678", "87654321"}, 4, 100,
                                     {{"12345678", true}, {"87654321", false}});
  ASSERT_TRUE(
      zarn.set({{"platform", {{"mode", "204"}, {"failIds", {"12345678-0001"}}, {"failMessage", "CIF necunoscut"}}}}));
  service->syncAll();
  auto all = store->GetAllMessages();
  ASSERT_TRUE(all);
  for (const auto& m : *all) {
    bool expectMarked = m.CIF == "12345678" && m.ID != "12345678-0001";
    EXPECT_EQ(!m.ZarnSyncedAt.empty(), expectMarked) << m.ID;
  }
  ASSERT_EQ(named("zarn-sync-complete").size(), 1u);
  EXPECT_EQ(named("zarn-sync-complete")[0]["synced"], 3);
  EXPECT_FALSE(cfg->GetZarnLastSync().empty());
  // A run in which nothing goes through changes neither time nor events.
  std::string last = cfg->GetZarnLastSync();
  auto before = service->GetStatus().last_sync;
  // Only 12345678-0001 is left for this run, and the platform still refuses it.
  service->syncAll();
  EXPECT_EQ(named("zarn-sync-complete").size(), 1u);
  EXPECT_EQ(cfg->GetZarnLastSync(), last);
  EXPECT_EQ(service->GetStatus().last_sync, before);
  // The first run also ended with 1 pending. Had the count been carried over, it would now be 2.
  EXPECT_EQ(service->GetStatus().pending, 1) << "each run starts again from zero";
}

// Three triggers during the first run must merge into one follow-up run. A last trigger, sent
// after both have ended, shows that the service still reacts, which makes three runs in total.
TEST_F(SyncTest, ATriggerDuringARunCausesExactlyOneMoreRun) {
  testutil::writeArchive(*store, *cfg, dir.path() / "dl", {"12345678"}, 2, 100, {{"12345678", true}});
  bool fired = false;
  onEvent = [&](const std::string& name, const nlohmann::json& p) {
    // Without fired, the follow-up run would trigger again from its own status and the runs would
    // never settle.
    if (name == "zarn-sync-status" && p["running"] == true && !fired) {
      fired = true;
      service->TriggerSync();
      service->TriggerSync();
      service->TriggerSync();
    }
  };
  service->Start();
  service->TriggerSync();
  ASSERT_TRUE(waitRunsEnded(2));
  service->TriggerSync();
  ASSERT_TRUE(waitRunsEnded(3));
  // Stopping comes before the final count, so that no run can add to it, and before fired, which
  // the hook holds by reference, goes out of scope.
  service->Stop();
  size_t ends = 0;
  for (auto& p : named("zarn-sync-status")) ends += p["running"] == false;
  EXPECT_EQ(ends, 3u);
}

}  // namespace
}  // namespace norvane::zarnsync
