#pragma once
// The signed-in user's profile and an app's tenants, for the UI.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/zarn_client.h"
#include "applog/applog.h"
#include "auth/auth_service.h"
#include "core/app_context.h"

namespace norvane::api {

class ApiService {
 public:
  struct Options {
    std::string apiURL;  // the platform's address; "/api" is added
    std::shared_ptr<spv::HttpClient> http;
    applog::Log appLog;  // none: no application log
  };
  ApiService(auth::TokenSource* auth, Options opts);

  void SetContext(const core::AppContext& ctx);
  core::Result<nlohmann::json> GetMe();
  core::Result<nlohmann::json> GetApp(std::string slug);

 private:
  core::Result<zarn::Client> client();
  core::Result<nlohmann::json> get(const std::string& path, const std::string& appSlug);

  auth::TokenSource* auth_;
  Options opts_;
  std::mutex mu_;
  std::optional<core::AppContext> ctx_;
};

// The platform's base address: the configured host with "/api".
std::string platformBase(const std::string& apiURL);

}  // namespace norvane::api
