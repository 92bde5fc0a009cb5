// Sign-in as the user meets it: the page calls AuthService through the
// served bridge, a fake browser (xdg-open first on PATH) follows the address,
// and the identity provider stand-in answers.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../support/norvane_serve.h"
#include "../support/temp_dir.h"
#include "../support/zarn_standin.h"
#include "core/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvane::testutil::NorvaneServer;

class AuthServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zarn.ok());
    root = dir.path();
    for (auto d : {"home/.norvane", "bin"}) fs::create_directories(root / d);
    // The application log on, so that its lines can be checked for secrets.
    ASSERT_TRUE(norvane::core::writeFileAtomic(root / "home/.norvane/debug-logging", ""));
    fs::create_symlink(fs::path(NORVANE_SOURCE_DIR) / "tools/devstack/zarn/fake-browser.js", root / "bin/xdg-open");
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    auto e = norvane::testutil::privateHome(root, (root / "bin").string() + ":/usr/bin:/bin");
    e.insert(e.end(), {"NORVANE_TEST_HOOKS=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                       "NORVANE_ZARN_AUTH_URL=" + zarn.url(), "NORVANE_ZARN_API_URL=" + zarn.url() + "/",
                       "FAKE_BROWSER_LOG=" + (root / "browser.log").string(),
                       "FAKE_BROWSER_PAGE=" + (root / "page.html").string()});
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // The sign-in events, from Login to the outcome.
  json loginUntil(NorvaneServer& app, norvane::testutil::EventStream& ev, const std::string& outcome, size_t nth = 1) {
    auto r = app.call("AuthService", "Login");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(ev.waitFor("event: " + outcome + "\n", nth)) << ev.text();
    auto p = ev.payloads(outcome);
    return p.size() >= nth ? p[nth - 1] : json();
  }
  // Nothing secret in the process output or the application log's events.
  void expectNoSecrets(NorvaneServer& app, norvane::testutil::EventStream& ev) {
    std::string all = app.output() + ev.text();
    std::regex secret(R"((at|rt)-[0-9a-f]{32}|c-[0-9a-f]{32})");
    EXPECT_FALSE(std::regex_search(all, secret)) << all;
    EXPECT_EQ(all.find("code_verifier"), std::string::npos);
  }

  norvane::testutil::ZarnStandin zarn;
  norvane::testutil::TempDir dir;
  fs::path root;
};

TEST_F(AuthServe, WholeSignInThenProfileTenantsRestartAndLogout) {
  NorvaneServer app;
  ASSERT_TRUE(app.start(root, env()));
  auto ev = app.events();
  EXPECT_EQ(app.call("AuthService", "IsLoggedIn")["result"], false);
  loginUntil(app, *ev, "auth:login-success");
  EXPECT_EQ(app.call("AuthService", "IsLoggedIn")["result"], true);

  // The browser got the listener's start address as its one argument; the
  // provider was asked once, with the PKCE request the log names.
  auto lines = norvane::core::readFile(root / "browser.log");
  ASSERT_TRUE(lines);
  EXPECT_EQ(norvane::testutil::occurrences(*lines, "\n"), 1u) << *lines;
  EXPECT_EQ(zarn.state()["authorizations"], 1) << zarn.state().dump();
  auto args = json::parse(lines->substr(0, lines->find('\n')));
  ASSERT_EQ(args.size(), 1u);
  EXPECT_TRUE(std::regex_match(args[0].get<std::string>(), std::regex(R"(http://127\.0\.0\.1:\d+/start)"))) << args;
  std::smatch opened;
  std::string log = ev->text();
  ASSERT_TRUE(std::regex_search(log, opened, std::regex(R"(Opening browser: ([^"\\]+))"))) << log;
  std::string url = opened[1];
  EXPECT_EQ(url.rfind(zarn.url() + "/realms/zarn/protocol/openid-connect/auth?client_id=zarn-norvane&", 0), 0u) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_NE(url.find("scope=openid+profile+email+offline_access"), std::string::npos);

  auto me = app.call("ApiService", "GetMe");
  ASSERT_EQ(me["ok"], true) << me.dump();
  EXPECT_EQ(me["result"]["profile"]["email"], "ana@example.ro");
  auto erp = app.call("ApiService", "GetApp", json::array({"erp"}));
  ASSERT_EQ(erp["ok"], true) << erp.dump();
  EXPECT_EQ(erp["result"]["tenants"][0]["vatid"], "12345678");
  auto reqs = zarn.state()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["task"], "zarn_framework.me");
  EXPECT_EQ(reqs[0]["appSlug"], "") << "sent, and empty";
  EXPECT_EQ(reqs[1]["appSlug"], "erp");

  // The token itself never reaches the page.
  auto direct = app.call("AuthService", "GetAccessToken");
  EXPECT_EQ(direct["ok"], false);
  EXPECT_TRUE(ev->text().find("Callback received: code=[hidden]") != std::string::npos) << ev->text();
  expectNoSecrets(app, *ev);
  ev.reset();
  EXPECT_EQ(app.stop(), 0);

  // The next run is signed in from the stored tokens (sealed file: no keyring here).
  EXPECT_TRUE(fs::exists(root / "data/norvane/tokens.sealed"));
  NorvaneServer again;
  ASSERT_TRUE(again.start(root, env()));
  auto ev2 = again.events();
  EXPECT_EQ(again.call("AuthService", "IsLoggedIn")["result"], true);
  EXPECT_EQ(again.call("ApiService", "GetMe")["ok"], true);
  EXPECT_EQ(again.call("AuthService", "Logout")["ok"], true);
  EXPECT_TRUE(ev2->waitFor("event: auth:logout\n"));
  EXPECT_EQ(again.call("AuthService", "IsLoggedIn")["result"], false);
  EXPECT_FALSE(fs::exists(root / "data/norvane/tokens.sealed"));
  auto none = again.call("ApiService", "GetMe");
  EXPECT_EQ(none["error"], "failed to get access token: not logged in");
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(AuthServe, ProviderErrorStateMismatchAndRefusedExchangeEachFailTheSignIn) {
  NorvaneServer app;
  ASSERT_TRUE(app.start(root, env()));
  auto ev = app.events();
  struct Case {
    json change;
    std::string expected;  // the payload's start
  } cases[] = {
      {{{"authMode", "error"}, {"authError", "access_denied"}}, "access_denied"},
      {{{"authMode", "wrong-state"}}, "state mismatch"},
      {{{"authMode", "approve"}, {"exchangeMode", "refuse"}},
       R"(token exchange failed with status 400: {"error":"invalid_grant")"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(zarn.set(c.change));
    auto payload = loginUntil(app, *ev, "auth:login-error", ++n);
    ASSERT_TRUE(payload.is_string()) << payload.dump();
    EXPECT_EQ(payload.get<std::string>().rfind(c.expected, 0), 0u) << payload.dump();
    EXPECT_EQ(app.call("AuthService", "IsLoggedIn")["result"], false);
  }
  EXPECT_EQ(ev->count("event: auth:login-success"), 0u);
  expectNoSecrets(app, *ev);
  EXPECT_EQ(app.stop(), 0);
}

// xdg-open runs the browser named by $BROWSER a second time when the first
// run reports a failure, as a browser does whose hand-off to its running
// instance timed out on a busy machine: both runs opened the sign-in.
TEST_F(AuthServe, ABrowserRunTwiceForOneLoginSignsInOnce) {
  if (!fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-open (xdg-utils) is not installed";
  fs::remove(root / "bin/xdg-open");
  NorvaneServer app;
  ASSERT_TRUE(
      app.start(root, env({"BROWSER=" + (fs::path(NORVANE_SOURCE_DIR) / "tools/devstack/zarn/fake-browser.js").string(),
                           "FAKE_BROWSER_EXIT=1"})));
  auto ev = app.events();
  loginUntil(app, *ev, "auth:login-success");
  // The opener ends once it has run the browser for the last time.
  auto ran = [&] {
    auto log = norvane::core::readFile(root / "browser.log");
    return log ? norvane::testutil::occurrences(*log, "\n") : 0u;
  };
  for (int i = 0; i < 600 && ran() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran(), 2u) << "xdg-open ran the browser once only: the case is not what this test makes";
  EXPECT_EQ(zarn.state()["authorizations"], 1) << zarn.state().dump();
  EXPECT_EQ(ev->count("event: auth:login-error"), 0u) << ev->text();
  EXPECT_EQ(app.stop(), 0);
}

TEST_F(AuthServe, NoRedirectInTimeEndsTheSignInAndClosesTheListener) {
  NorvaneServer app;
  ASSERT_TRUE(app.start(root, env({"FAKE_BROWSER_MODE=ignore", "NORVANE_TEST_LOGIN_WAIT_MS=300"})));
  auto ev = app.events();
  auto payload = loginUntil(app, *ev, "auth:login-error");
  EXPECT_EQ(payload, "login timed out");
  // The port, from the application log's line written before the browser opened.
  std::string log = ev->text();
  std::smatch m;
  std::regex port(R"(Callback server listening on port (\d+))");
  ASSERT_TRUE(std::regex_search(log, m, port)) << log;
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  EXPECT_FALSE(c.Get("/callback?code=x&state=y")) << "the listener is closed";
  EXPECT_EQ(app.stop(), 0);
}

TEST_F(AuthServe, ARefreshTheProviderRejectsSignsOutAndTellsThePage) {
  NorvaneServer app;
  ASSERT_TRUE(app.start(root, env()));
  auto ev = app.events();
  ASSERT_TRUE(zarn.set({{"accessTtl", 20}}));
  loginUntil(app, *ev, "auth:login-success");
  ASSERT_TRUE(zarn.set({{"rejectRefresh", true}}));
  auto me = app.call("ApiService", "GetMe");
  EXPECT_EQ(me["ok"], false);
  EXPECT_EQ(
      me["error"].get<std::string>().rfind("failed to get access token: failed to refresh token: session expired: ", 0),
      0u)
      << me.dump();
  EXPECT_TRUE(ev->waitFor("event: auth:logout\n"));
  EXPECT_EQ(app.call("AuthService", "IsLoggedIn")["result"], false);
  EXPECT_FALSE(fs::exists(root / "data/norvane/tokens.sealed"));
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
