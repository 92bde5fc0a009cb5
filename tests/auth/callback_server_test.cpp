/*
 * Drives the sign-in listener with real HTTP requests on the loopback address. Start opens it on a
 * port that the tests read back, StartURL gives it the provider's address to redirect to, and a
 * request to /callback is turned into a result that is taken from Results. Both pages act once:
 * later visits still get a page, but cause no further redirect or result. Close ends the
 * listening.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "auth/callback_server.h"

namespace norvane::auth {
namespace {

TEST(CallbackServer, EveryRedirectGetsTheClosingPageAndOnlyTheFirstIsHandedOver) {
  auto s = CallbackServer::Start();
  ASSERT_TRUE(s) << s.error().text();
  httplib::Client c("127.0.0.1", (*s)->Port());
  // error appears twice and code is empty: the first value of a repeated key is kept, and an empty
  // code stays empty.
  auto r = c.Get("/callback?error=access_denied&state=s1&code=&error=second");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(r->body.find("<title>Login Successful</title>"), std::string::npos);
  EXPECT_NE(r->body.find("<h1>Login successful!</h1>"), std::string::npos);
  EXPECT_NE(r->body.find("You can close this window and return to Norvane."), std::string::npos);
  auto again = c.Get("/callback?code=abc&state=s2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, r->body);
  auto got = (*s)->Results().tryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Error, "access_denied");
  EXPECT_EQ(got->State, "s1");
  EXPECT_EQ(got->Code, "");
  EXPECT_FALSE((*s)->Results().tryReceive()) << "later redirects are dropped";
  // Read before closing, so that the last check asks nothing of a closed listener.
  int port = (*s)->Port();
  (*s)->Close();
  httplib::Client closed("127.0.0.1", port);
  EXPECT_FALSE(closed.Get("/callback"));
}

TEST(CallbackServer, TheStartPageSendsTheBrowserToTheProviderOnce) {
  auto s = CallbackServer::Start();
  ASSERT_TRUE(s) << s.error().text();
  // Nothing connects to this address; the client stops at the redirect and only the Location
  // header is compared.
  const std::string provider = "http://127.0.0.1:9/realms/zarn/protocol/openid-connect/auth?client_id=x&state=s1";
  std::string start = (*s)->StartURL(provider);
  EXPECT_EQ(start, "http://127.0.0.1:" + std::to_string((*s)->Port()) + "/start");
  httplib::Client c("127.0.0.1", (*s)->Port());
  auto first = c.Get("/start");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), provider);
  // The browser run again (an opener that retries): no second sign-in.
  for (int i = 0; i < 2; ++i) {
    auto again = c.Get("/start");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_FALSE(again->has_header("Location"));
    EXPECT_NE(again->body.find("already open"), std::string::npos) << again->body;
  }
  EXPECT_FALSE((*s)->Results().tryReceive()) << "the start page hands nothing over";
}

// A sign-in replaced or ended at once closes a listener whose serving task
// may not have begun: closing must not wait for it forever.
TEST(CallbackServer, ClosedRightAfterItStartsItStops) {
  // Whether the serving task has begun when Close runs is a matter of timing, so the pair is
  // repeated. A failure would show as a test that hangs.
  for (int i = 0; i < 300; ++i) {
    auto s = CallbackServer::Start();
    ASSERT_TRUE(s) << s.error().text();
    (*s)->Close();
  }
}

}  // namespace
}  // namespace norvane::auth
