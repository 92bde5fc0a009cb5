#include "auth/callback_server.h"

#include <httplib.h>

namespace norvane::auth {

const char* const kCallbackPage = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Login Successful</title></head>
<body style="font-family: system-ui, -apple-system, sans-serif; display: flex; justify-content: center; align-items: center; height: 100vh; margin: 0;">
<div style="text-align: center;">
<h1>Login successful!</h1>
<p>You can close this window and return to Norvane.</p>
</div>
</body>
</html>
)";

CallbackServer::CallbackServer() : server_(std::make_unique<httplib::Server>()) {}

CallbackServer::~CallbackServer() {
  Close();
}

core::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start() {
  std::unique_ptr<CallbackServer> s(new CallbackServer());
  CallbackServer* self = s.get();
  s->server_->Get("/callback", [self](const httplib::Request& req, httplib::Response& res) {
    CallbackResult r;
    if (req.has_param("code")) r.Code = req.get_param_value("code");
    if (req.has_param("state")) r.State = req.get_param_value("state");
    if (req.has_param("error")) r.Error = req.get_param_value("error");
    res.set_content(kCallbackPage, "text/html");
    (void)self->results_.offer(std::move(r));
  });
  int port = s->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::failf("listen tcp 127.0.0.1:0: cannot bind");
  s->port_ = port;
  s->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  return s;
}

void CallbackServer::Close() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  results_.close();
}

}  // namespace norvane::auth
