#include "shell/serve.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "core/channel.h"
#include "core/json.h"
#include "core/strings.h"
#include "shell/serve_guard.h"

namespace norvane::shell {

namespace {

using Event = std::pair<std::string, std::string>;

// Answers go to the same machine: compressing them only costs time (a second
// of CPU for a 46 MB message list). The HTTP library compresses the bare
// "application/json" type, never this one.
constexpr const char* kJSONType = "application/json; charset=utf-8";

void answerJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJSON(body), kJSONType);
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  answerJSON(res, status, json{{"ok", false}, {"error", text}});
}

std::string bearer(const httplib::Request& req) {
  auto h = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (h.size() > prefix.size() && core::toLowerASCII(h.substr(0, prefix.size())) == "bearer ")
    return std::string(core::trimSpace(std::string_view(h).substr(prefix.size())));
  return {};
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret (every token has the same one); the contents are.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct StreamSet {
  std::mutex mu;
  std::set<std::shared_ptr<core::Channel<Event>>> open;
};

ServeTransport::ServeTransport(Bridge& bridge, EventHub& hub, const Assets& assets, ServeOptions opts)
    : bridge_(bridge), hub_(hub), assets_(assets), opts_(std::move(opts)) {
  token_ = opts_.token.empty() ? randomToken() : opts_.token;
}

ServeTransport::~ServeTransport() {
  Stop();
}

std::string ServeTransport::URL() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_);
}

bool ServeTransport::hostAllowed(const std::string& host) const {
  std::string h = core::toLowerASCII(host);
  return h == fmt::format("127.0.0.1:{}", port_) || h == fmt::format("localhost:{}", port_);
}

bool ServeTransport::originAllowed(const std::string& origin) const {
  std::string o = core::toLowerASCII(origin);
  return o == fmt::format("http://127.0.0.1:{}", port_) || o == fmt::format("http://localhost:{}", port_);
}

core::Status ServeTransport::Bind() {
  server_ = std::make_unique<httplib::Server>();
  // Every connection has a thread of its own (see ConnectionGuard): event
  // streams, which hold theirs for as long as they are open, never keep a
  // call waiting.
  server_->new_task_queue = [this] {
    auto* g = newConnectionGuard(&listenFd_, &port_);
    guard_ = g;
    return g;
  };
  server_->set_idle_interval(0, 200000);
  // After every answer the connection may carry the next request: its time
  // starts now.
  server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    if (guard_) guard_->mark(req.remote_port, true);
  });
  server_->set_payload_max_length(kMaxBody);
  // The listening socket, to give it a backlog for a burst of calls (the
  // library listens with 5).
  server_->set_socket_options([this](socket_t sock) {
    prepareListeningSocket(sock);
    listenFd_ = static_cast<int>(sock);
  });
  // Answers go out in more than one write; without this, Nagle's algorithm
  // and the client's delayed acknowledgement add 40 ms to every call.
  server_->set_tcp_nodelay(true);
  routes();
  if (opts_.port < 0 || opts_.port > 65535) return core::failf("invalid port {}", opts_.port);
  if (opts_.port == 0) {
    int p = server_->bind_to_any_port("127.0.0.1");
    if (p <= 0) return core::failf("listen on 127.0.0.1: no free port");
    port_ = p;
  } else {
    if (!server_->bind_to_port("127.0.0.1", opts_.port))
      return core::failf("listen on 127.0.0.1:{}: the port is in use or not allowed", opts_.port);
    port_ = opts_.port;
  }
  if (listenFd_ >= 0) ::listen(static_cast<socket_t>(listenFd_), SOMAXCONN);
  return {};
}

void ServeTransport::Start() {
  if (!server_ || thread_.joinable()) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void ServeTransport::routes() {
  auto streams = std::make_shared<StreamSet>();

  // Runs once the headers are in and before any body is read: whatever is
  // refused here costs no memory for its body.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto handled = [&](int status, const std::string& text) {
      refuse(res, status, text);
      // The body, if any, is never read: the connection cannot go on.
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    };
    // Answers go to this machine only, where sending them costs less than
    // compressing them: the HTTP library would compress every text answer
    // with brotli at its slowest setting (2.5 s for pdf.js's 1.2 MB worker, on
    // every request). Without the client's encodings each answer goes as is.
    // The request object is the server's own, not a constant.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (guard_ && !guard_->admits(req)) return handled(403, "forbidden user");
    if (!hostAllowed(req.get_header_value("Host"))) return handled(403, "forbidden host");
    if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin")))
      return handled(403, "forbidden origin");
    bool isCall = req.path == "/api/call";
    if (isCall || req.path == "/api/events") {
      std::string given = bearer(req);
      if (given.empty() && req.path == "/api/events" && req.has_param("token")) given = req.get_param_value("token");
      if (!constantTimeEqual(given, token_)) return handled(401, "missing or wrong token");
    }
    bool chunked = core::toLowerASCII(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    std::uint64_t length = 0;
    if (req.has_header("Content-Length")) {
      auto v = req.get_header_value("Content-Length");
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec != std::errc() || end != v.data() + v.size()) return handled(400, "bad Content-Length");
    }
    if (!isCall && (chunked || length > 0)) return handled(400, "this request takes no body");
    // A chunked body is held to the same limit while it is read.
    if (length > kMaxBody) return handled(413, "the request is too large");
    // Non-call requests are whole here; a call's body is still to come.
    if (!isCall && guard_) guard_->mark(req.remote_port, false);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) {
    if (guard_) guard_->mark(req.remote_port, false);
    if (!constantTimeEqual(bearer(req), token_)) return refuse(res, 401, "missing or wrong token");
    if (!core::jsonDepthWithin(req.body, kMaxRequestDepth))
      return refuse(res, 400, fmt::format("the request nests deeper than {} levels", kMaxRequestDepth));
    json body = parseRequest(req.body);
    if (body.is_discarded() || !body.is_object()) return refuse(res, 400, "the request is not a JSON object");
    if (!body.contains("object") || !body["object"].is_string() || !body.contains("method") ||
        !body["method"].is_string())
      return refuse(res, 400, "the request needs \"object\" and \"method\" texts");
    json args = body.contains("args") ? body["args"] : json::array();

    std::promise<core::Result<Reply>> promise;
    auto future = promise.get_future();
    bridge_.CallAsync(body["object"].get<std::string>(), body["method"].get<std::string>(), std::move(args),
                      [&promise](core::Result<Reply> r) { promise.set_value(std::move(r)); });
    auto r = future.get();
    if (r) {
      // {"ok":true,"result":…}, as the library would write it, around an
      // answer that may write itself.
      std::string text = R"({"ok":true,"result":)";
      r->dumpTo(text);
      text += '}';
      res.status = 200;
      res.body = std::move(text);
      res.set_header("Content-Type", kJSONType);
      return;
    }
    int status = 200;
    if (r.error().is(ErrUnknownObject) || r.error().is(ErrUnknownMethod))
      status = 404;
    else if (r.error().is(ErrBadArguments))
      status = 400;
    else if (r.error().is(ErrShuttingDown))
      status = 503;
    answerJSON(res, status, json{{"ok", false}, {"error", r.error().text()}});
  });

  server_->Get("/api/events", [this, streams](const httplib::Request& req, httplib::Response& res) {
    std::string given = req.has_param("token") ? req.get_param_value("token") : bearer(req);
    if (!constantTimeEqual(given, token_)) return refuse(res, 401, "missing or wrong token");
    if (stopping_) return refuse(res, 503, "shutting down");

    auto ch = std::make_shared<core::Channel<Event>>(4096);
    {
      std::lock_guard lk(streams->mu);
      if (streams->open.size() >= kMaxEventStreams) return refuse(res, 503, "too many event streams");
      streams->open.insert(ch);
    }
    int sink = hub_.AddSink([ch](const std::string& name, const std::string& payload) { ch->offer({name, payload}); });
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, ch, started](size_t, httplib::DataSink& out) {
          if (!*started) {
            *started = true;
            static constexpr std::string_view hello = "retry: 1000\n: connected\n\n";
            if (!out.write(hello.data(), hello.size())) return false;
            if (!sawStream_.exchange(true) && firstStream_) firstStream_();
            return true;
          }
          auto ev = ch->receive(core::Context::background(), std::chrono::seconds(15));
          if (stopping_ || (!ev && ch->closed())) {
            out.done();
            return true;
          }
          std::string chunk;
          if (!ev) {
            chunk = ": ping\n\n";  // finds closed connections
          } else {
            chunk = fmt::format("event: {}\ndata: {}\n\n", ev->first, ev->second);
            // A few more if they are waiting, in the same chunk.
            for (int i = 0; i < 64; ++i) {
              auto more = ch->tryReceive();
              if (!more) break;
              chunk += fmt::format("event: {}\ndata: {}\n\n", more->first, more->second);
            }
          }
          return out.write(chunk.data(), chunk.size());
        },
        [this, ch, sink, streams](bool) {
          hub_.RemoveSink(sink);
          ch->close();
          std::lock_guard lk(streams->mu);
          streams->open.erase(ch);
        });
  });

  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0) return refuse(res, 404, "not found");
    auto a = assets_.Resolve(req.path);
    if (!a) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    bool hashed = a->path.rfind("/assets/", 0) == 0;
    res.set_header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The page's address carries the token: never pass it on.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(std::string(a->data), std::string(a->contentType));
  });

  stopStreams_ = [streams] {
    std::lock_guard lk(streams->mu);
    for (auto& ch : streams->open) ch->close();
  };
  countStreams_ = [streams] {
    std::lock_guard lk(streams->mu);
    return streams->open.size();
  };
}

void ServeTransport::Stop() {
  if (!server_) return;
  stopping_ = true;
  if (stopStreams_) stopStreams_();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  guard_ = nullptr;
  server_.reset();
}

}  // namespace norvane::shell
