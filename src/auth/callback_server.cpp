/*
 * Runs a loopback HTTP listener on its own thread for one browser sign-in. Start registers both
 * routes, binds the port and returns once the loop runs or has ended. StartURL then arms "/start"
 * with the provider's address, and "/callback" passes the redirect's parameters into a channel of
 * capacity one. The handlers run on the server's side, so the address and its flag are shared
 * under startMu_.
 */
#include "auth/callback_server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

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

const char* const kSignInOpenPage = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Norvane</title></head>
<body style="font-family: system-ui, -apple-system, sans-serif; display: flex; justify-content: center; align-items: center; height: 100vh; margin: 0;">
<div style="text-align: center;">
<p>The sign-in page is already open in another window. You can close this one.</p>
</div>
</body>
</html>
)";

CallbackServer::CallbackServer() : server_(std::make_unique<httplib::Server>()) {}

// Clears started_ with the new address, so the next request to "/start" is redirected again. Until
// the first call the address is empty and "/start" answers with the already-open page.
std::string CallbackServer::StartURL(const std::string& signInURL) {
  std::lock_guard lk(startMu_);
  signInURL_ = signInURL;
  started_ = false;
  return "http://127.0.0.1:" + std::to_string(port_) + "/start";
}

CallbackServer::~CallbackServer() {
  Close();
}

core::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start() {
  std::unique_ptr<CallbackServer> s(new CallbackServer());
  // The handlers and the thread keep this raw pointer. It stays valid because the object lives on
  // the heap and its destructor joins the thread first.
  CallbackServer* self = s.get();
  s->server_->Get("/callback", [self](const httplib::Request& req, httplib::Response& res) {
    CallbackResult r;
    if (req.has_param("code")) r.Code = req.get_param_value("code");
    if (req.has_param("state")) r.State = req.get_param_value("state");
    if (req.has_param("error")) r.Error = req.get_param_value("error");
    res.set_content(kCallbackPage, "text/html");
    (void)self->results_.offer(std::move(r));
  });
  s->server_->Get("/start", [self](const httplib::Request&, httplib::Response& res) {
    std::string to;
    {
      // Test and set happen under one lock, so of two simultaneous requests only one gets the
      // address.
      std::lock_guard lk(self->startMu_);
      if (!self->started_ && !self->signInURL_.empty()) {
        self->started_ = true;
        to = self->signInURL_;
      }
    }
    // A cached redirect would be followed again without reaching started_.
    res.set_header("Cache-Control", "no-store");
    if (to.empty()) {
      res.set_content(kSignInOpenPage, "text/html; charset=utf-8");
      return;
    }
    res.set_redirect(to, 302);
  });
  int port = s->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::failf("listen tcp 127.0.0.1:0: cannot bind");
  s->port_ = port;
  s->thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    // Ends the wait below when the loop returns before is_running was ever seen true.
    self->listenEnded_ = true;
  });
  // Stopping a server whose loop has not begun does nothing, and the join in
  // Close would then wait for ever: the listener is handed out running.
  while (!s->server_->is_running() && !s->listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

void CallbackServer::Close() {
  // Stopping comes first because the join waits for the loop to return; the channel closes after
  // that, when the loop is no longer serving callbacks.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  results_.close();
}

}  // namespace norvane::auth
