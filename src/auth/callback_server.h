#pragma once
// The one-shot loopback listener a sign-in redirects back to: 127.0.0.1 on a
// port the system picks, path "/callback". Every request to that path gets
// the same closing page; the first one's "code", "state" and "error" are
// handed over, later ones are dropped.
//
// It also hands the browser the provider's sign-in page, once: "/start"
// redirects there the first time and later answers a page saying the
// sign-in is already open. A browser opener may run the browser again when
// the first run reports a failure (xdg-open does, for $BROWSER and for each
// browser it tries in turn); each run would otherwise be a sign-in of its own
// at the provider.
#include <atomic>
#include <memory>
#include <mutex>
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
  // The address to give the browser: "/start" on this listener, which sends
  // it on to `signInURL` once.
  std::string StartURL(const std::string& signInURL);
  core::Channel<CallbackResult>& Results() { return results_; }
  // Stops listening and joins the serving task; safe to call twice.
  void Close();

 private:
  CallbackServer();
  std::unique_ptr<httplib::Server> server_;
  core::Channel<CallbackResult> results_{1};
  std::mutex startMu_;
  std::string signInURL_;
  bool started_ = false;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  int port_ = 0;
};

}  // namespace norvane::auth
