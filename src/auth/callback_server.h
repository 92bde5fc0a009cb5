#pragma once
// The one-shot loopback listener a sign-in redirects back to: 127.0.0.1 on a
// port the system picks, path "/callback". Every request to that path gets
// the same closing page; the first one's "code", "state" and "error" are
// handed over, later ones are dropped.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/error.h"

namespace httplib {
class Server;
}

namespace norvane::auth {

struct CallbackResult {
  std::string Code;
  std::string State;
  std::string Error;
};

// The page shown in the browser after the redirect.
extern const char* const kCallbackPage;

class CallbackServer {
 public:
  static core::Result<std::unique_ptr<CallbackServer>> Start();
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const { return port_; }
  core::Channel<CallbackResult>& Results() { return results_; }
  // Stops listening and joins the serving task; safe to call twice.
  void Close();

 private:
  CallbackServer();
  std::unique_ptr<httplib::Server> server_;
  core::Channel<CallbackResult> results_{1};
  std::thread thread_;
  int port_ = 0;
};

}  // namespace norvane::auth
