// The account service against the identity provider stand-in, with a clock
// the test moves and a browser that approves at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/temp_dir.h"
#include "../support/zarn_standin.h"
#include "auth/auth_service.h"

namespace norvane::auth {
namespace {

// Records events; waits for them by name.
class Recorder : public core::Emitter {
 public:
  // May run on a service thread while the test waits, so the list changes only under the lock. All
  // waiters are woken, since each looks for its own name.
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(name, payload);
    cv_.notify_all();
  }
  // Searches everything recorded so far, so an event that came before the call is found at once.
  // With several of one name the latest payload wins; after 60 seconds without a match the result
  // is empty.
  std::optional<nlohmann::json> waitFor(const std::string& name) {
    std::unique_lock lk(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      for (auto& [n, p] : events_)
        if (n == name) found = p;
      return found.has_value();
    });
    return found;
  }
  // Does not wait: zero means none up to now, so the tests ask only once the call that could emit
  // has returned.
  int count(const std::string& name) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& e : events_) n += e.first == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Follows the sign-in address (the listener's start page, which sends the
// browser to the provider) and the provider's redirect back to the listener.
core::Status approveInBrowser(const std::string& start) {
  auto s0 = start.substr(std::string("http://").size());
  auto p0 = s0.find('/');
  // For port 5000 and path /start, stoi gets 5000/start and stops at the slash.
  httplib::Client listener("127.0.0.1", std::stoi(s0.substr(s0.find(':') + 1, p0)));
  auto first = listener.Get(s0.substr(p0).c_str());
  // The client does not follow redirects by itself, so each hop shows up as a 302 whose Location
  // is taken apart by hand.
  if (!first || first->status != 302) return core::fail(std::string("the start page did not redirect"));
  std::string url = first->get_header_value("Location");
  auto rest = url.substr(std::string("http://").size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  int port = std::stoi(hostPort.substr(hostPort.find(':') + 1));
  httplib::Client provider("127.0.0.1", port);
  // The address arrives already encoded; its query must go out as it stands, not encoded a second
  // time.
  provider.set_url_encode(false);
  auto r = provider.Get(rest.substr(slash).c_str());
  if (!r || r->status != 302)
    return core::fail("provider did not redirect: " +
                      (r ? std::to_string(r->status) + " " + r->body : std::string("no answer")));
  auto to = r->get_header_value("Location").substr(std::string("http://").size());
  auto s2 = to.find('/');
  std::string hp2 = to.substr(0, s2);
  httplib::Client back("127.0.0.1", std::stoi(hp2.substr(hp2.find(':') + 1)));
  auto done = back.Get(to.substr(s2).c_str());
  if (!done || done->status != 200) return core::fail(std::string("callback failed"));
  return {};
}

class AuthProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(idp.ok()) << "the stand-in did not start";
    storage::ProtectorOptions po;
    po.keyFile = dir.path() / "key";
    // With no keyring given, the tokens go to the sealed file, whose presence the tests can check
    // on disk.
    store = NewTokenStore({nullptr, storage::NewUserDataProtector(po), dir.path() / "tokens.sealed"});
    service = make();
  }
  std::unique_ptr<AuthService> make() {
    AuthService::Options o;
    o.identityURL = idp.url();
    o.store = store;
    // The clock is read anew at each call, so moving it ages tokens already issued. The lambda
    // holds the fixture, which must outlive the service.
    o.now = [this] { return core::SysTime(std::chrono::seconds(clock.load())); };
    o.openBrowser = approveInBrowser;
    auto s = std::make_unique<AuthService>(o);
    s->Startup(core::AppContext{core::Context::background(), recorder, nullptr});
    return s;
  }
  void login(int ttl) {
    // The lifetime is set before Login because it belongs to the token being issued; changing it
    // later affects only tokens from a later refresh.
    ASSERT_TRUE(idp.set({{"accessTtl", ttl}}));
    auto st = service->Login();
    ASSERT_TRUE(st) << st.error().text();
    // Login returning well is not yet the outcome; the event tells that the sign-in has finished.
    ASSERT_TRUE(recorder->waitFor("auth:login-success"));
    ASSERT_TRUE(service->IsLoggedIn());
  }
  int refreshes() { return idp.state()["refreshes"].get<int>(); }

  testutil::ZarnStandin idp;
  testutil::TempDir dir;
  std::shared_ptr<TokenStore> store;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::atomic<int64_t> clock{1'800'000'000};
  // Declared last and so destroyed first, while the clock and the store it uses still exist.
  std::unique_ptr<AuthService> service;
};

// From clock 1,800,000,000 the first token ends at +20 and is replaced by one ending at +40. At +0
// that one has 40 s left and is kept; at +11 it has 29 s left and is replaced.
TEST_F(AuthProvider, ATokenDueWithinThirtySecondsIsRefreshedBeforeUseALaterOneIsNot) {
  login(20);
  ASSERT_TRUE(idp.set({{"accessTtl", 40}}));
  auto first = service->GetAccessToken();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(refreshes(), 1) << "20 s left: refreshed";
  auto second = service->GetAccessToken();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(refreshes(), 1) << "40 s left: used as it is";
  clock += 11;
  auto third = service->GetAccessToken();
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(refreshes(), 2) << "29 s left: refreshed";
}

TEST_F(AuthProvider, TwentyConcurrentCallersShareOneRefresh) {
  login(20);
  // The 200 ms delay holds the first refresh open while the other callers arrive. The 300 s
  // lifetime lets a caller that comes late use the new token without a refresh of its own.
  ASSERT_TRUE(idp.set({{"accessTtl", 300}, {"refreshDelayMs", 200}}));
  std::vector<std::string> got(20);
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i)
    callers.emplace_back([&, i] {
      auto t = service->GetAccessToken();
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      got[i] = t ? *t : "error: " + t.error().text();
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(refreshes(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Twenty equal error texts would pass the comparison above; the prefix shows that a token was
  // shared.
  EXPECT_EQ(got[0].rfind("at-", 0), 0u) << got[0];
}

TEST_F(AuthProvider, InvalidGrantSignsOutEverywhere) {
  login(20);
  ASSERT_TRUE(idp.set({{"rejectRefresh", true}}));
  auto t = service->GetAccessToken();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrSessionExpired));
  EXPECT_EQ(t.error().text().rfind("failed to refresh token: session expired: {", 0), 0u) << t.error().text();
  EXPECT_FALSE(service->IsLoggedIn());
  EXPECT_TRUE(recorder->waitFor("auth:logout"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tokens.sealed"));
  // The second call fails differently: the tokens are gone, so there is nothing left to refresh.
  auto again = service->GetAccessToken();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "not logged in");
  EXPECT_FALSE(make()->IsLoggedIn()) << "nothing is left for the next run";
}

TEST_F(AuthProvider, AnotherRefusalKeepsTheSignInAndALaterCallTriesAgain) {
  login(20);
  ASSERT_TRUE(idp.set({{"refreshStatus", 400}}));
  auto t = service->GetAccessToken();
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().is(ErrSessionExpired));
  EXPECT_EQ(t.error().text().rfind("failed to refresh token: token refresh failed with status 400: ", 0), 0u)
      << t.error().text();
  EXPECT_TRUE(service->IsLoggedIn());
  EXPECT_EQ(recorder->count("auth:logout"), 0);
  // Zero lifts the forced status. The clock has not moved, so the token is still due and success
  // here means a new refresh was made.
  ASSERT_TRUE(idp.set({{"refreshStatus", 0}}));
  EXPECT_TRUE(service->GetAccessToken());
}

TEST_F(AuthProvider, TokensOutliveTheRunAndLogoutRemovesThem) {
  // 300 s is far beyond the 30 s limit, so the second service can use the stored token and the
  // refresh count stays 0.
  login(300);
  auto next = make();
  EXPECT_TRUE(next->IsLoggedIn());
  auto t = next->GetAccessToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(refreshes(), 0);
  ASSERT_TRUE(next->Logout());
  EXPECT_FALSE(next->IsLoggedIn());
  EXPECT_TRUE(recorder->waitFor("auth:logout"));
  // Logging out with nothing stored reports an error and emits no second event.
  auto second = next->Logout();
  ASSERT_FALSE(second) << "no stored entry";
  EXPECT_EQ(second.error().text().rfind("failed to clear tokens: ", 0), 0u);
  EXPECT_EQ(recorder->count("auth:logout"), 1);
}

}  // namespace
}  // namespace norvane::auth
