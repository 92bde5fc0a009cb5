/*
 * Runs the browser sign-in, keeps the tokens in memory and in the store, and hands out an access
 * token, refreshing it when it is about to expire. Login starts a callback listener and a waiter
 * thread, then returns; the waiter exchanges the code and reports the outcome as an
 * "auth:login-success" or "auth:login-error" event. Startup restores a stored sign-in and supplies
 * the context that events need. mu_ guards the tokens, context and current attempt and is held
 * briefly, never across network or store calls. Where loginMu_ or refreshMu_ is also needed, it is
 * taken before mu_.
 */
#include "auth/auth_service.h"

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "auth/browser.h"
#include "auth/pkce.h"
#include "core/strings.h"

namespace norvane::auth {

// Recognised by identity, not by its text: refreshTokenInternal attaches it as a cause and
// GetAccessToken looks for it with is().
const core::Error ErrSessionExpired = core::Error::sentinel("session expired");

namespace {

constexpr const char* kTag = "Auth";
// A token that expires at 10:05:00 is refreshed by calls made after 10:04:30, so callers don't get
// one about to lapse in transit.
constexpr auto kRefreshMargin = std::chrono::seconds(30);

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '/')) s.pop_back();
  return s;
}

}  // namespace

// Parsing is done without exceptions; bad JSON comes back as a discarded value. A missing or null
// member keeps its default, so an answer without expires_in gives 0 and the token is due for
// refresh at its first use.
core::Result<TokenResponse> parseTokenResponse(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::failf("invalid JSON object");
  TokenResponse t;
  auto text = [&](const char* key, std::string& out) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return core::failf("{} is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  if (auto st = text("access_token", t.access_token); !st) return std::unexpected(st.error());
  if (auto st = text("refresh_token", t.refresh_token); !st) return std::unexpected(st.error());
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return core::failf("expires_in is not an integer");
    t.expires_in = it->get<int64_t>();
    // The upper bound is ten 365-day years, 315,360,000 seconds. An unsigned number too large for
    // int64_t turns negative in the conversion and is refused by the first test.
    if (t.expires_in < 0 || t.expires_in > 10LL * 365 * 24 * 3600) return core::failf("expires_in out of range");
  }
  // An answer without an access token would sign the user in with nothing.
  if (t.access_token.empty()) return core::failf("no access token in answer");
  return t;
}

// One sign-in, shared by the service and its waiter thread. The state and verifier stay here until
// the callback arrives, to check the answer and to back the code exchange.
struct AuthService::Attempt {
  core::Context ctx;
  std::function<void()> cancel;
  std::unique_ptr<CallbackServer> server;
  std::string state;
  std::string verifier;
  std::string redirectURI;
};

AuthService::AuthService(Options opts) : opts_(std::move(opts)) {
  opts_.identityURL = trimRight(opts_.identityURL);
  // Must follow the trimming above, since the default is built from the trimmed host.
  if (opts_.tokenURL.empty()) opts_.tokenURL = opts_.identityURL + kTokenPath;
  if (!opts_.openBrowser) opts_.openBrowser = OpenBrowser;
  if (!opts_.http) {
    spv::HttpClientOptions ho;
    ho.requestTimeout = std::chrono::minutes(2);
    ho.cookies = false;
    // If no client can be made, http stays null and postForm fails each request instead.
    if (auto c = spv::NewCurlClient(ho)) opts_.http = *c;
  }
}

// The waiter uses this object, so it has to end before the members go. Cancelling wakes it from
// its wait for the callback; the join is done without mu_, which the waiter itself takes.
AuthService::~AuthService() {
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lk(mu_);
    a = attempt_;
  }
  if (a) a->cancel();
  if (waiter_.joinable()) waiter_.join();
}

core::SysTime AuthService::now() const {
  return opts_.now ? opts_.now() : core::now();
}

// Takes mu_ to copy the context, so callers must not hold it.
void AuthService::emit(const std::string& name, const nlohmann::json& payload) {
  std::optional<core::AppContext> ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->Emit(name, payload);
}

void AuthService::Startup(const core::AppContext& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  if (!opts_.store) return;
  auto secret = opts_.store->Load();
  // Two cases end here: the store could not be read, or it holds nothing.
  if (!secret || !*secret) return;
  auto j = nlohmann::json::parse(**secret, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto at = j.find("access_token"), rt = j.find("refresh_token"), ex = j.find("expires_at");
  if (at == j.end() || !at->is_string() || rt == j.end() || !rt->is_string() || ex == j.end() ||
      !ex->is_number_integer())
    return;
  // All three members were checked above, so a damaged record changes nothing. A token that has
  // already expired still counts as signed in, and GetAccessToken then refreshes it.
  std::lock_guard lk(mu_);
  accessToken_ = at->get<std::string>();
  refreshToken_ = rt->get<std::string>();
  expiresAt_ = core::SysTime(std::chrono::seconds(ex->get<int64_t>()));
  isLoggedIn_ = true;
}

bool AuthService::IsLoggedIn() {
  std::lock_guard lk(mu_);
  return isLoggedIn_;
}

std::string AuthService::pendingRedirectURI() {
  std::lock_guard lk(mu_);
  return attempt_ ? attempt_->redirectURI : std::string();
}

// Success means that the browser was started, not that the user has signed in; that result comes
// later as an event.
core::Status AuthService::Login() {
  std::lock_guard login(loginMu_);
  opts_.appLog.Info(kTag, "Login() called");
  // Verifier and state are made before the earlier sign-in is touched, so a failure here leaves
  // that one waiting.
  auto verifier = newCodeVerifier();
  if (!verifier) return core::fail(core::Error::wrap("failed to generate code verifier", verifier.error()));
  std::string challenge = codeChallenge(*verifier);
  auto state = newState();
  if (!state) return core::fail(core::Error::wrap("failed to generate state", state.error()));

  // A sign-in still waiting is replaced by this one, quietly.
  std::shared_ptr<Attempt> previous;
  {
    std::lock_guard lk(mu_);
    previous = std::move(attempt_);
  }
  if (previous) previous->cancel();
  // Joined without mu_, which the old waiter needs to finish. If it is already exchanging its
  // code, this waits for that exchange to end.
  if (waiter_.joinable()) waiter_.join();

  auto server = CallbackServer::Start();
  if (!server) {
    auto inner = core::Error::wrap("failed to start callback listener", server.error());
    return core::fail(core::Error::wrap("failed to start callback server", inner));
  }
  auto a = std::make_shared<Attempt>();
  core::Context parent;
  {
    std::lock_guard lk(mu_);
    if (ctx_) parent = ctx_->ctx;
  }
  // A child of the application's context, so the end of the run also ends the wait.
  std::tie(a->ctx, a->cancel) = parent.withCancel();
  a->server = std::move(*server);
  a->state = *state;
  a->verifier = *verifier;
  int port = a->server->Port();
  // The port is known only once the listener runs. The same URI is kept for the code exchange,
  // where the provider compares it with the one sent here.
  a->redirectURI = fmt::format("http://127.0.0.1:{}/callback", port);
  opts_.appLog.Info(kTag, "Callback server listening on port {}", port);

  std::string url = opts_.identityURL + kAuthPath + "?" +
                    formEncode({{"client_id", kClientID},
                                {"response_type", "code"},
                                {"scope", kScope},
                                {"redirect_uri", a->redirectURI},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"},
                                {"state", a->state}});
  opts_.appLog.Info(kTag, "Opening browser: {}", url);
  // The browser gets the listener's own address, which sends it on to the
  // provider once however many times the browser is run for it.
  if (auto st = opts_.openBrowser(a->server->StartURL(url)); !st) {
    // No waiter exists yet on this path, so the listener has to be closed here.
    a->server->Close();
    a->cancel();
    return core::fail(core::Error::wrap("failed to open browser", st.error()));
  }
  {
    std::lock_guard lk(mu_);
    // Set before the thread starts; otherwise a quick waiter could finish first and leave a
    // finished attempt recorded as pending.
    attempt_ = a;
  }
  waiter_ = std::jthread([this, a] { waitForCallback(a); });
  return {};
}

// Body of the waiter thread. It ends in one of three ways: quietly when cancelled, with a
// login-error event, or with the tokens stored and a login-success event.
void AuthService::waitForCallback(std::shared_ptr<Attempt> a) {
  opts_.appLog.Info(kTag, "Waiting for callback...");
  auto r = a->server->Results().receive(a->ctx, opts_.callbackWait);
  a->server->Close();
  auto finish = [&] {
    std::lock_guard lk(mu_);
    // Login may have taken the attempt away already, so the field is cleared only while it still
    // holds this one.
    if (attempt_ == a) attempt_.reset();
  };
  if (!r) {
    // Read before the cancel below, which would make a plain timeout look like a replacement.
    bool replaced = a->ctx.done();
    finish();
    a->cancel();
    if (replaced) return;  // a newer sign-in or the end of the run
    opts_.appLog.Warn(kTag, "Login timed out");
    emit("auth:login-error", "login timed out");
    return;
  }
  finish();
  a->cancel();
  opts_.appLog.Info(kTag, "Callback received: code={}, state={}, error={}", r->Code.empty() ? "" : "[hidden]", r->State,
                    r->Error);
  if (!r->Error.empty()) {
    opts_.appLog.Error(kTag, "OAuth error: {}", r->Error);
    emit("auth:login-error", r->Error);
    return;
  }
  // The answer must carry the random state of this attempt; a code from any other sign-in is
  // refused before it is exchanged.
  if (r->State != a->state) {
    opts_.appLog.Error(kTag, "State mismatch: expected={}, got={}", a->state, r->State);
    emit("auth:login-error", "state mismatch");
    return;
  }
  opts_.appLog.Info(kTag, "Exchanging code for tokens...");
  auto tokens = exchangeCode(r->Code, a->redirectURI, a->verifier);
  if (!tokens) {
    opts_.appLog.Error(kTag, "Token exchange failed: {}", tokens.error().text());
    emit("auth:login-error", tokens.error().text());
    return;
  }
  opts_.appLog.Info(kTag, "Token exchange successful, expires_in={}", tokens->expires_in);
  {
    std::lock_guard lk(mu_);
    accessToken_ = tokens->access_token;
    refreshToken_ = tokens->refresh_token;
    expiresAt_ = now() + std::chrono::seconds(tokens->expires_in);
    isLoggedIn_ = true;
  }
  // A failed save doesn't undo the sign-in: the tokens in memory serve this run.
  if (auto st = saveTokens(); !st) opts_.appLog.Warn(kTag, "Failed to save tokens: {}", st.error().text());
  opts_.appLog.Info(kTag, "Emitting auth:login-success event");
  emit("auth:login-success");
}

// Uses a background context, so cancelling an attempt does not interrupt a request already under
// way. The body is limited to 1,048,576 bytes, and callers check truncated before they parse.
core::Result<spv::HttpResponse> AuthService::postForm(const std::vector<std::pair<std::string, std::string>>& form) {
  if (!opts_.http) return core::failf("no HTTP client");
  spv::HttpRequest req;
  req.method = "POST";
  req.url = opts_.tokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = formEncode(form);
  req.bodyLimit = 1 << 20;
  return opts_.http->Do(req, core::Context::background());
}

core::Result<TokenResponse> AuthService::exchangeCode(const std::string& code, const std::string& redirectURI,
                                                      const std::string& verifier) {
  auto res = postForm({{"grant_type", "authorization_code"},
                       {"client_id", kClientID},
                       {"code", code},
                       {"redirect_uri", redirectURI},
                       {"code_verifier", verifier}});
  if (!res) return core::fail(core::Error::wrap("token exchange request failed", res.error()));
  if (res->truncated) return core::failf("failed to read token response: answer too large");
  if (res->status != 200) return core::failf("token exchange failed with status {}: {}", res->status, res->body);
  auto t = parseTokenResponse(res->body);
  if (!t) return core::fail(core::Error::wrap("failed to parse token response", t.error()));
  return t;
}

// Takes mu_ for the snapshot, so callers must have released it. The expiry is written in whole
// seconds, the unit Startup reads back.
core::Status AuthService::saveTokens() {
  if (!opts_.store) return core::failf("no token store");
  nlohmann::json j;
  {
    std::lock_guard lk(mu_);
    j = {{"access_token", accessToken_},
         {"refresh_token", refreshToken_},
         {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(expiresAt_.time_since_epoch()).count()}};
  }
  return opts_.store->Save(j.dump());
}

// Called with refreshMu_ held, so two callers can't spend the same refresh token. The token is
// copied out first to keep mu_ free during the request.
core::Status AuthService::refreshTokenInternal() {
  std::string refresh;
  {
    std::lock_guard lk(mu_);
    refresh = refreshToken_;
  }
  auto res = postForm({{"grant_type", "refresh_token"}, {"client_id", kClientID}, {"refresh_token", refresh}});
  if (!res) return core::fail(core::Error::wrap("token refresh request failed", res.error()));
  if (res->truncated) return core::failf("failed to read refresh response: answer too large");
  if (res->status == 200) {
    auto t = parseTokenResponse(res->body);
    if (!t) return core::fail(core::Error::wrap("failed to parse refresh response", t.error()));
    {
      std::lock_guard lk(mu_);
      accessToken_ = t->access_token;
      // A provider that keeps the refresh token sends none back.
      if (!t->refresh_token.empty()) refreshToken_ = t->refresh_token;
      expiresAt_ = now() + std::chrono::seconds(t->expires_in);
    }
    if (auto st = saveTokens(); !st)
      return core::fail(core::Error::wrap("failed to save refreshed tokens", st.error()));
    return {};
  }
  // In OAuth this pair means the refresh token itself is no longer accepted. Other failures, such
  // as a 503, stay ordinary errors and keep the user signed in.
  if (res->status == 400 && res->body.find("invalid_grant") != std::string::npos)
    return core::fail(core::Error::withCause(
        fmt::format("{}: {}", ErrSessionExpired.text(), core::trimSpace(res->body)), ErrSessionExpired));
  return core::failf("token refresh failed with status {}: {}", res->status, res->body);
}

// The caller holds mu_.
void AuthService::clearLocked() {
  accessToken_.clear();
  refreshToken_.clear();
  expiresAt_ = {};
  isLoggedIn_ = false;
}

// Memory is cleared before the store, so a failed delete still leaves this run signed out; the
// event is sent either way.
void AuthService::handleSessionExpired() {
  opts_.appLog.Warn(kTag, "refresh rejected by server (session expired); clearing tokens and returning to login");
  {
    std::lock_guard lk(mu_);
    clearLocked();
  }
  if (opts_.store) {
    if (auto st = opts_.store->Delete(); !st)
      opts_.appLog.Warn(kTag, "failed to clear tokens after session expiry: {}", st.error().text());
  }
  emit("auth:logout");
}

core::Result<std::string> AuthService::GetAccessToken() {
  if (!IsLoggedIn()) return core::failf("not logged in");
  // Callers queue here while one refreshes; those behind it then find a later expiry and take the
  // new token without a request of their own.
  std::lock_guard refresh(refreshMu_);
  bool due;
  {
    std::lock_guard lk(mu_);
    // Signed out while this caller waited for another's refresh.
    if (!isLoggedIn_) return core::failf("not logged in");
    due = now() > expiresAt_ - kRefreshMargin;
  }
  if (due) {
    if (auto st = refreshTokenInternal(); !st) {
      // The sign-in is dropped for a rejected refresh token alone; the caller gets the error in
      // both cases.
      if (st.error().is(ErrSessionExpired)) handleSessionExpired();
      return core::fail(core::Error::wrap("failed to refresh token", st.error()));
    }
  }
  std::lock_guard lk(mu_);
  return accessToken_;
}

// Clears memory first, so the access token is no longer handed out even when the store can't
// delete its copy.
core::Status AuthService::Logout() {
  {
    std::lock_guard lk(mu_);
    clearLocked();
  }
  if (!opts_.store) return core::failf("failed to clear tokens: no token store");
  if (auto st = opts_.store->Delete(); !st) return core::fail(core::Error::wrap("failed to clear tokens", st.error()));
  emit("auth:logout");
  return {};
}

}  // namespace norvane::auth
