// The platform client's requests and answers, against the platform stand-in.
#include <gtest/gtest.h>

#include "../support/zarn_standin.h"
#include "api/api_service.h"
#include "api/zarn_client.h"

namespace norvane::zarn {
namespace {

// A token source with a fixed answer. A non-empty string counts as signed in; an empty one makes
// GetAccessToken fail with "not logged in", the text ApiService must pass on behind its own
// prefix.
class StaticToken : public auth::TokenSource {
 public:
  explicit StaticToken(std::string t) : token(std::move(t)) {}
  bool IsLoggedIn() override { return !token.empty(); }
  core::Result<std::string> GetAccessToken() override {
    if (token.empty()) return core::fail(std::string("not logged in"));
    return token;
  }
  std::string token;
};

class ClientTest : public ::testing::Test {
 protected:
  // Runs before each test. token and http have to be filled here because client() builds every
  // signed-in client from them.
  void SetUp() override {
    ASSERT_TRUE(zarn.ok());
    token = zarn.accessToken();
    ASSERT_FALSE(token.empty());
    auto h = newHTTPClient();
    ASSERT_TRUE(h);
    http = *h;
  }
  Client client(const std::string& host) { return NewClient(host, {WithBearer(token), WithHTTPClient(http)}); }

  testutil::ZarnStandin zarn;
  std::string token;
  std::shared_ptr<spv::HttpClient> http;
};

TEST_F(ClientTest, TrailingSlashGetWithoutBodyPostJsonAndMultipart) {
  // The host ends in a slash on purpose: the client has to store it without one.
  Client c = client(zarn.url() + "/api/");
  EXPECT_EQ(c.Host, zarn.url() + "/api");
  auto me = c.RunTask("zarn_framework.me", nullptr);
  ASSERT_TRUE(me) << me.error().text();
  ASSERT_TRUE(*me);
  EXPECT_EQ((**me)["profile"]["initials"], "AP");

  Body json{{"x", nlohmann::json(1)}};
  auto r = c.RunTask("company.SyncSpvMessage", &json);
  ASSERT_FALSE(r) << "the task wants a file";
  EXPECT_EQ(r.error().code(), 400);

  // One File value turns the whole body into a multipart form, where 3 arrives as "3" and true as
  // "true". The file's name loses its folders but keeps its quotes. Its content holds line breaks
  // and a boundary-like "--x", and all 21 bytes must arrive.
  Body form{{"cif", nlohmann::json("12345678")},
            {"identifier", nlohmann::json("m1")},
            {"count", nlohmann::json(3)},
            {"flag", nlohmann::json(true)},
            {"file", File{"/some/dir/a \"b\".pdf", std::string("%PDF-1.4 bytes\r\n--x\r\n")}}};
  auto ok = c.RunTask("company.SyncSpvMessage", &form);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((**ok)["success"], true);

  auto st = zarn.state();
  auto reqs = st["requests"];
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["appSlug"], "account");
  EXPECT_EQ(reqs[0]["tenant"], nullptr);
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["contentType"], "application/json");
  // rfind from position 0 is a prefix test; the boundary that follows is left open.
  EXPECT_EQ(reqs[2]["contentType"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
  // The refused JSON post is not in this list, so the form is its first entry.
  auto got = st["received"][0];
  EXPECT_EQ(got["cif"], "12345678");
  EXPECT_EQ(got["count"], "3");
  EXPECT_EQ(got["flag"], "true");
  EXPECT_EQ(got["file"]["filename"], "a \"b\".pdf");
  EXPECT_EQ(got["file"]["size"], 21);
}

TEST_F(ClientTest, NoContent403AndSuccessFalseAnswers) {
  Client c = client(zarn.url() + "/api");
  Body form{{"identifier", nlohmann::json("m2")}, {"file", File{"d.pdf", "x"}}};
  ASSERT_TRUE(zarn.set({{"platform", {{"mode", "204"}}}}));
  auto none = c.RunTask("company.SyncSpvMessage", &form);
  ASSERT_TRUE(none) << none.error().text();
  // A 204 is a success without an object: the outer result holds a value, the optional inside it
  // is empty.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(zarn.set({{"platform", {{"mode", "403"}}}}));
  auto denied = c.RunTask("zarn_framework.me", nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), R"(HTTP 403: {"success":false,"message":"forbidden"})");

  // This client carries no bearer token. The mode goes back to "ok" before its call, so that the
  // 401 comes from the missing token and not from the forced 403.
  Client anon = NewClient(zarn.url() + "/api", {WithHTTPClient(http)});
  ASSERT_TRUE(zarn.set({{"platform", {{"mode", "ok"}}}}));
  auto unauth = anon.RunTask("zarn_framework.me", nullptr);
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().code(), 401);
}

TEST_F(ClientTest, ApiServiceSendsTheAppSlugItIsAskedFor) {
  StaticToken t(token);
  // ApiService is given the bare address, while the clients above are given one that already ends
  // in "/api".
  api::ApiService svc(&t, {zarn.url(), http, {}});
  auto me = svc.GetMe();
  ASSERT_TRUE(me) << me.error().text();
  auto app = svc.GetApp("erp");
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)["tenants"].size(), 2u);
  auto reqs = zarn.state()["requests"];
  // GetMe sends an empty slug here, where the plain client's request for the same task was
  // recorded with "account".
  EXPECT_EQ(reqs[0]["appSlug"], "");
  EXPECT_EQ(reqs[1]["appSlug"], "erp");
  StaticToken out("");
  api::ApiService signedOut(&out, {zarn.url(), http, {}});
  auto fail = signedOut.GetMe();
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text(), "failed to get access token: not logged in");
}

TEST(ZarnAnswer, DecodesObjectsOnly) {
  EXPECT_TRUE(decodeAnswer("{}").has_value());
  // An empty answer decodes to success with nothing inside, hence the extra dereference. "[1]" is
  // valid JSON but no object, and "{" is cut short, so both fail in the outer result.
  EXPECT_FALSE(*decodeAnswer(""));
  EXPECT_FALSE(decodeAnswer("[1]"));
  EXPECT_FALSE(decodeAnswer("{"));
  EXPECT_EQ(plainText(nlohmann::json(2.5)), "2.5");
  EXPECT_EQ(plainText(nlohmann::json(false)), "false");
}

}  // namespace
}  // namespace norvane::zarn
