/*
 * Checks the texts a sign-in is made of, without any network: the PKCE verifier and its challenge,
 * the state, the form-encoded parameters, and the provider's token answer, which is parsed or
 * refused as a whole.
 */
#include <gtest/gtest.h>

#include "auth/auth_service.h"
#include "auth/pkce.h"

namespace norvane::auth {
namespace {

TEST(Pkce, ChallengeOfTheStandardExample) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifierAndStateHaveTheirShapeAndDiffer) {
  auto v1 = newCodeVerifier(), v2 = newCodeVerifier();
  ASSERT_TRUE(v1 && v2);
  // 32 bytes in base64url without padding make 43 characters (256 bits at 6 per character, rounded
  // up), which is also the shortest verifier the standard allows.
  EXPECT_EQ(v1->size(), 43u);
  EXPECT_NE(*v1, *v2);
  EXPECT_EQ(v1->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto s = newState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 32u);
  EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The keys go in as scope, redirect_uri, a and come out sorted. In x&y=z the & and = are escaped,
// so the value cannot split into a second pair; a space becomes a plus.
TEST(Pkce, FormEncodingSortsKeysAndEscapes) {
  EXPECT_EQ(formEncode({{"scope", "openid profile"}, {"redirect_uri", "http://127.0.0.1:5/callback"}, {"a", "x&y=z"}}),
            "a=x%26y%3Dz&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=openid+profile");
}

TEST(TokenResponse, ParsesWhatTheProviderSendsAndRefusesTheRest) {
  struct Case {
    const char* body;
    bool ok;
    const char* access;
    int64_t expiresIn;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":300,"token_type":"Bearer","id_token":"x"})", true, "a",
       300},
      {R"({"access_token":"a","expires_in":60})", true, "a", 60},
      {R"({"refresh_token":"r","expires_in":60})", false, "", 0},
      {R"({"access_token":7})", false, "", 0},
      {R"({"access_token":"a","expires_in":"300"})", false, "", 0},
      {R"({"access_token":"a","expires_in":-1})", false, "", 0},
      {R"([1,2])", false, "", 0},
      {R"(not json)", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto t = parseTokenResponse(c.body);
    EXPECT_EQ(t.has_value(), c.ok) << c.body;
    // The refused rows carry an empty token and 0 only to fill the struct; they are not compared.
    if (t && c.ok) {
      EXPECT_EQ(t->access_token, c.access);
      EXPECT_EQ(t->expires_in, c.expiresIn);
    }
  }
}

}  // namespace
}  // namespace norvane::auth
