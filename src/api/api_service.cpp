/*
 * Fetches the user's profile and an app's record as JSON from the platform's task endpoints. GetMe
 * and GetApp both go through get, which asks the token source for a token and builds a new client
 * on each call.
 */
#include "api/api_service.h"

#include "applog/applog.h"

namespace norvane::api {

// Every trailing slash goes first: "host//" gives "host/api".
std::string platformBase(const std::string& apiURL) {
  std::string s = apiURL;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/api";
}

ApiService::ApiService(auth::TokenSource* auth, Options opts) : auth_(auth), opts_(std::move(opts)) {}

void ApiService::SetContext(const core::AppContext& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

core::Result<zarn::Client> ApiService::client() {
  auto token = auth_->GetAccessToken();
  if (!token) return core::fail(core::Error::wrap("failed to get access token", token.error()));
  return zarn::NewClient(platformBase(opts_.apiURL), {zarn::WithBearer(*token), zarn::WithHTTPClient(opts_.http)});
}

core::Result<nlohmann::json> ApiService::get(const std::string& path, const std::string& appSlug) {
  ASSIGN_OR_RETURN(auto c, client());
  // Extra headers are applied last in Do, so this replaces the client's default slug "account",
  // even with GetMe's empty text.
  spv::Headers extra{{"x-app-slug", appSlug}};
  ASSIGN_OR_RETURN(auto r, c.Do("GET", path, nullptr, nullptr, &extra));
  // An answer without content becomes JSON null, still a success.
  if (!r) return nlohmann::json(nullptr);
  return std::move(*r);
}

core::Result<nlohmann::json> ApiService::GetMe() {
  opts_.appLog.Info("API", "GetMe");
  return get("/tasks/zarn_framework.me", "");
}

core::Result<nlohmann::json> ApiService::GetApp(std::string slug) {
  opts_.appLog.Info("API", "GetApp({})", slug);
  return get("/tasks/zarn_framework.getapp", slug);
}

}  // namespace norvane::api
