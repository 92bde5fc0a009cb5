#pragma once
// The ZARN account: sign-in in the system browser (authorisation code with
// PKCE, redirect to a loopback listener), the tokens kept between runs, and a
// valid access token for the parts that call the platform.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "applog/applog.h"
#include "auth/callback_server.h"
#include "auth/token_store.h"
#include "core/app_context.h"
#include "core/error.h"
#include "core/time.h"
#include "spv/http.h"

namespace norvane::auth {

// A refresh the provider refused for good ("invalid_grant"): the sign-in is
// over and the user must sign in again.
extern const core::Error ErrSessionExpired;  // "session expired"

inline constexpr const char* kClientID = "zarn-norvane";
inline constexpr const char* kScope = "openid profile email offline_access";
inline constexpr const char* kAuthPath = "/realms/zarn/protocol/openid-connect/auth";
inline constexpr const char* kTokenPath = "/realms/zarn/protocol/openid-connect/token";

// What the platform clients need of the account.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual bool IsLoggedIn() = 0;
  virtual core::Result<std::string> GetAccessToken() = 0;
};

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at = 0;  // Unix seconds
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};
// The token endpoint's answer; fails unless it is an object with an access
// token and the members of the right types.
core::Result<TokenResponse> parseTokenResponse(std::string_view body);

class AuthService final : public TokenSource {
 public:
  struct Options {
    std::string identityURL;  // the identity host, e.g. "https://auth.zarn.ro"
    std::string tokenURL;     // empty: identityURL + the token path
    std::shared_ptr<TokenStore> store;
    std::shared_ptr<spv::HttpClient> http;  // null: a libcurl client
    std::chrono::milliseconds callbackWait{std::chrono::seconds(300)};
    std::function<core::SysTime()> now;                               // null: the system clock
    std::function<core::Status(const std::string& url)> openBrowser;  // null: xdg-open
    applog::Log appLog;                                               // none: no application log
  };

  explicit AuthService(Options opts);
  ~AuthService() override;

  void Startup(const core::AppContext& ctx);
  bool IsLoggedIn() override;
  core::Status Login();
  core::Status Logout();
  core::Result<std::string> GetAccessToken() override;

  // The redirect URI of the sign-in in progress (tests), empty when none.
  std::string pendingRedirectURI();

 private:
  struct Attempt;
  void waitForCallback(std::shared_ptr<Attempt> a);
  core::Result<TokenResponse> exchangeCode(const std::string& code, const std::string& redirectURI,
                                           const std::string& verifier);
  core::Status refreshTokenInternal();
  void handleSessionExpired();
  core::Status saveTokens();
  void clearLocked();
  void emit(const std::string& name, const nlohmann::json& payload = nullptr);
  core::SysTime now() const;
  core::Result<spv::HttpResponse> postForm(const std::vector<std::pair<std::string, std::string>>& form);

  Options opts_;
  std::mutex mu_;  // the fields below
  std::optional<core::AppContext> ctx_;
  std::string accessToken_;
  std::string refreshToken_;
  core::SysTime expiresAt_{};
  bool isLoggedIn_ = false;
  std::shared_ptr<Attempt> attempt_;
  std::jthread waiter_;
  std::mutex loginMu_;    // one Login at a time
  std::mutex refreshMu_;  // one refresh at a time
};

}  // namespace norvane::auth
