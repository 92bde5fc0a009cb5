#pragma once
// The ZARN platform's task calls: request building, the authentication,
// tenant and app headers, JSON and multipart bodies, and the answer decoded
// as a JSON object.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "spv/http.h"

namespace norvane::zarn {

// A file inside a request body; its base name is the part's file name.
struct File {
  std::string Name;
  std::string Content;
};

using Value = std::variant<nlohmann::json, File>;
// A body with at least one File goes out as a multipart form, any other as a
// JSON object.
using Body = std::map<std::string, Value>;

// The answer object, or nullopt for an answer without content (204).
using Answer = std::optional<nlohmann::json>;

class Client;
using Option = std::function<void(Client&)>;

class Client {
 public:
  std::string Host;             // base address ending in "/api"
  std::string Tenant;           // "x-tenant-id" when not empty
  std::string App = "account";  // "x-app-slug" when not empty
  std::shared_ptr<spv::HttpClient> http;

  core::Result<Answer> Do(const std::string& method, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>* query, const Body* body,
                          const spv::Headers* extraHeaders, const core::Context& ctx = core::Context::background());
  // POST with a body, GET without.
  core::Result<Answer> RunTask(const std::string& task, const Body* body,
                               const core::Context& ctx = core::Context::background());

  void setAuthHeader(std::string v) { authHeader_ = std::move(v); }
  const std::string& authHeader() const { return authHeader_; }

 private:
  std::string authHeader_;
};

Option WithBearer(const std::string& token);
Option WithHost(const std::string& host);
Option WithHTTPClient(const std::shared_ptr<spv::HttpClient>& http);

// `defaultHost` is the platform's address with "/api".
Client NewClient(const std::string& defaultHost, const std::vector<Option>& options);

// A libcurl client for the platform with a generous overall limit per
// request, so that a stalled platform cannot hold a caller for ever.
core::Result<std::shared_ptr<spv::HttpClient>> newHTTPClient(const std::string& extraCAFile = {});
inline constexpr std::chrono::minutes kRequestTimeout{2};

// The multipart form of a body: the content and its content type.
struct Multipart {
  std::string contentType;
  std::string data;
};
core::Result<Multipart> encodeMultipart(const Body& body, const std::string& boundary);
// A JSON value in its plain text form (text as is, numbers, "true"/"false").
std::string plainText(const nlohmann::json& v);
// The answer body decoded as a JSON object ("decode response: …").
core::Result<Answer> decodeAnswer(std::string_view data);

}  // namespace norvane::zarn
