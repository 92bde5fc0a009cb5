#include "shell/serve.h"

#include <sys/random.h>

#include <future>
#include <mutex>
#include <set>

#include <httplib.h>

#include "core/channel.h"
#include "core/strings.h"

namespace norvane::shell {

namespace {

using Event = std::pair<std::string, std::string>;

void answerJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJSON(body), "application/json");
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

std::string randomToken() {
  unsigned char buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return core::hexLower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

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

ServeTransport::~ServeTransport() { Stop(); }

std::string ServeTransport::URL() const { return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_); }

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
  // Every event stream holds a worker for as long as it is open, and each
  // call waits on one: keep plenty.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_payload_max_length(64u << 20);
  // Answers go out in more than one write; without this, Nagle's algorithm
  // and the client's delayed acknowledgement add 40 ms to every call.
  server_->set_tcp_nodelay(true);
  routes();
  if (opts_.port < 0 || opts_.port > 65535) return core::failf("invalid port {}", opts_.port);
  if (opts_.port == 0) {
    int p = server_->bind_to_any_port("127.0.0.1");
    if (p <= 0) return core::fail(std::string("listen on 127.0.0.1: no free port"));
    port_ = p;
  } else {
    if (!server_->bind_to_port("127.0.0.1", opts_.port))
      return core::failf("listen on 127.0.0.1:{}: the port is in use or not allowed", opts_.port);
    port_ = opts_.port;
  }
  return {};
}

void ServeTransport::Start() {
  if (!server_ || thread_.joinable()) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void ServeTransport::routes() {
  auto streams = std::make_shared<StreamSet>();

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req.get_header_value("Host"))) {
      refuse(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) {
      refuse(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) {
    if (!constantTimeEqual(bearer(req), token_)) return refuse(res, 401, "missing or wrong token");
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refuse(res, 400, "the request is not a JSON object");
    if (!body.contains("object") || !body["object"].is_string() || !body.contains("method") ||
        !body["method"].is_string())
      return refuse(res, 400, "the request needs \"object\" and \"method\" texts");
    json args = body.contains("args") ? body["args"] : json::array();

    std::promise<core::Result<json>> promise;
    auto future = promise.get_future();
    bridge_.CallAsync(body["object"].get<std::string>(), body["method"].get<std::string>(), std::move(args),
                      [&promise](core::Result<json> r) { promise.set_value(std::move(r)); });
    auto r = future.get();
    if (r) return answerJSON(res, 200, json{{"ok", true}, {"result", std::move(*r)}});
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
}

void ServeTransport::Stop() {
  if (!server_) return;
  stopping_ = true;
  if (stopStreams_) stopStreams_();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace norvane::shell
