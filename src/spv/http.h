#pragma once
// A small HTTP client interface over libcurl. Every SPV session, the registry
// lookup and the cloud clients speak through it.
#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace norvane::spv {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Stop reading the body past this many bytes (0: no limit); the response
  // is then marked truncated and the connection is not reused.
  std::size_t bodyLimit = 0;
  // The same for answers whose status is not 2xx (0: bodyLimit applies), so
  // that an error page is not read whole.
  std::size_t errorBodyLimit = 0;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase (empty over HTTP/2)
  Headers headers;     // in arrival order; names as the server sent them
  std::string body;
  bool truncated = false;
  // The first header of that name, compared without regard to case.
  std::string header(std::string_view name) const;
  // Code and reason phrase together ("503 Service Unavailable"); the
  // standard phrase when the server sent none.
  std::string statusText() const;
};

// The standard reason phrase of an HTTP status code, or empty.
std::string_view reasonPhrase(int status);

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds requestTimeout{60'000};  // whole request; the context may end it sooner
  std::chrono::seconds keepAlive{30};
  bool http2 = true;    // offered through ALPN; HTTP/1.1 otherwise
  bool cookies = true;  // a private cookie jar for this client only
  bool noProxy = true;
  std::string extraCAFile;  // trusted besides the system roots
  std::string tlsMinVersion = "1.2";
  // Called on every new TLS context before the handshake, e.g. to install a
  // client-certificate callback whose keys sign on a token.
  std::function<core::Status(SSL_CTX*)> sslContextSetup;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails only when no HTTP answer arrived (connection, TLS, time-out,
  // cancellation); any status code is a successful result.
  virtual core::Result<HttpResponse> Do(const HttpRequest& req, const core::Context& ctx) = 0;
  // Closes the pooled keep-alive connections (after waiting for calls in
  // progress), e.g. before the keys behind their TLS contexts go away.
  // Cookies are kept.
  virtual void closeIdleConnections() {}
};

// A libcurl client with its own connection pool and cookie jar.
core::Result<std::shared_ptr<HttpClient>> NewCurlClient(HttpClientOptions opts);

// "?a=1&b=x%20y" from the pairs, keys sorted, values URL-encoded.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace norvane::spv
