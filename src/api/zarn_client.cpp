/*
 * Turns a task call into an HTTP request and the response into a JSON object or an error.
 * NewClient applies the options to a Client; RunTask picks the method and hands over to Do. Do
 * encodes the body, sets the headers, sends the request through the shared HTTP client and passes
 * a 2xx body to decodeAnswer.
 */
#include "api/zarn_client.h"

#include <openssl/rand.h>

#include <filesystem>

#include "core/paths.h"
#include "core/strings.h"

namespace norvane::zarn {

namespace {

core::Result<std::string> randomBoundary() {
  unsigned char b[30];
  // 30 random bytes give 60 hex digits. encodeMultipart does not search the contents for the
  // boundary, so it relies on this length to avoid a clash.
  if (RAND_bytes(b, sizeof b) != 1) return core::failf("multipart: random source unavailable");
  return core::hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Quotes and backslashes escaped; line breaks, which would end the header
// line and let a file name write headers of its own, percent-encoded.
std::string quoteParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

bool hasFile(const Body& body) {
  for (const auto& [k, v] : body)
    if (std::holds_alternative<File>(v)) return true;
  return false;
}

}  // namespace

// Text comes back without JSON quotes and null as empty text; the rest is compact JSON, so [1, 2]
// gives "[1,2]". Invalid UTF-8 inside nested text is replaced, where a plain dump would throw.
std::string plainText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<Multipart> encodeMultipart(const Body& body, const std::string& boundary) {
  Multipart m;
  m.contentType = "multipart/form-data; boundary=" + boundary;
  size_t size = 0;
  // An estimate for reserve: a 1000-byte file named "a.pdf" under the key "file" counts 160 + 4 +
  // 1000 + 5 = 1169. A longer JSON value just makes the string grow.
  for (const auto& [k, v] : body)
    size += 160 + k.size() +
            (std::holds_alternative<File>(v) ? std::get<File>(v).Content.size() + std::get<File>(v).Name.size() : 64);
  m.data.reserve(size + boundary.size() + 8);
  for (const auto& [k, v] : body) {
    m.data += "--" + boundary + "\r\n";
    if (const File* f = std::get_if<File>(&v)) {
      // The folders are dropped, so the local path is not sent.
      std::string base = core::pathToUtf8(core::pathFromUtf8(f->Name).filename());
      m.data += "Content-Disposition: form-data; name=\"" + quoteParam(k) + "\"; filename=\"" + quoteParam(base) +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      m.data += f->Content;
    } else {
      m.data += "Content-Disposition: form-data; name=\"" + quoteParam(k) + "\"\r\n\r\n";
      m.data += plainText(std::get<nlohmann::json>(v));
    }
    m.data += "\r\n";
  }
  // The trailing "--" marks the end of the form.
  m.data += "--" + boundary + "--\r\n";
  return m;
}

core::Result<Answer> decodeAnswer(std::string_view data) {
  if (data.empty()) return Answer();
  // With exceptions off, a syntax error gives a discarded value, checked next.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) return core::failf("decode response: invalid JSON");
  // Arrays, plain values and a literal null are errors too, so callers can look up keys directly.
  if (!j.is_object()) return core::failf("decode response: expected a JSON object, got {}", j.type_name());
  return Answer(std::move(j));
}

core::Result<Answer> Client::Do(const std::string& method, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>* query, const Body* body,
                                const spv::Headers* extraHeaders, const core::Context& ctx) {
  if (!http) return core::failf("no HTTP client");
  spv::HttpRequest req;
  req.method = method;
  req.url = Host + path;
  if (query && !query->empty()) req.url += spv::encodeQuery(*query);

  std::string contentType;
  // An empty body is sent as no body, without a content type.
  if (body && !body->empty()) {
    if (hasFile(*body)) {
      ASSIGN_OR_RETURN(auto boundary, randomBoundary());
      ASSIGN_OR_RETURN(auto m, encodeMultipart(*body, boundary));
      contentType = std::move(m.contentType);
      req.body = std::move(m.data);
    } else {
      nlohmann::json j = nlohmann::json::object();
      // hasFile was false, so each value holds JSON and std::get cannot meet a File.
      for (const auto& [k, v] : *body) j[k] = std::get<nlohmann::json>(v);
      try {
        // dump throws on text that is not valid UTF-8; the caller gets an error instead.
        req.body = j.dump();
      } catch (const nlohmann::json::exception& e) {
        return core::failf("marshal body: {}", e.what());
      }
      contentType = "application/json";
    }
  }

  // Header names match without regard to case, and a later value replaces an earlier one. The
  // order of the calls below therefore sets precedence: extraHeaders can override the token,
  // tenant, app and content type.
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& [n, v] : req.headers) {
      if (core::toLowerASCII(n) == core::toLowerASCII(name)) {
        v = value;
        return;
      }
    }
    req.headers.emplace_back(name, value);
  };
  if (!authHeader_.empty()) set("Authorization", authHeader_);
  if (!Tenant.empty()) set("x-tenant-id", Tenant);
  if (!App.empty()) set("x-app-slug", App);
  if (!contentType.empty()) set("Content-Type", contentType);
  if (extraHeaders)
    for (const auto& [n, v] : *extraHeaders) set(n, v);

  ASSIGN_OR_RETURN(auto res, http->Do(req, ctx));
  if (res.status >= 200 && res.status <= 299) {
    if (res.status == 204) return Answer();
    return decodeAnswer(res.body);
  }
  // The status travels as the error's code too, so callers need not parse the text.
  return core::fail(core::Error(fmt::format("HTTP {}: {}", res.status, res.body)).withCode(res.status));
}

core::Result<Answer> Client::RunTask(const std::string& task, const Body* body, const core::Context& ctx) {
  // The pointer decides, not the contents: an empty but non-null body still goes out as POST.
  return Do(body ? "POST" : "GET", "/tasks/" + task, nullptr, body, nullptr, ctx);
}

Option WithBearer(const std::string& token) {
  // The token is captured by value, so the option may outlive the argument.
  return [token](Client& c) { c.setAuthHeader("Bearer " + token); };
}
Option WithHost(const std::string& host) {
  return [host](Client& c) { c.Host = host; };
}
Option WithHTTPClient(const std::shared_ptr<spv::HttpClient>& http) {
  return [http](Client& c) { c.http = http; };
}

core::Result<std::shared_ptr<spv::HttpClient>> newHTTPClient(const std::string& extraCAFile) {
  spv::HttpClientOptions o;
  o.extraCAFile = extraCAFile;
  o.requestTimeout = kRequestTimeout;
  o.cookies = false;
  return spv::NewCurlClient(o);
}

Client NewClient(const std::string& defaultHost, const std::vector<Option>& options) {
  Client c;
  c.Host = defaultHost;
  // Options run after the default host is set, so WithHost wins, and before the slashes are
  // trimmed, so its value is trimmed too. Paths begin with "/".
  for (const auto& o : options) o(c);
  while (!c.Host.empty() && c.Host.back() == '/') c.Host.pop_back();
  return c;
}

}  // namespace norvane::zarn
