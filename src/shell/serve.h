#pragma once
// The UI and the bridge over HTTP on the loopback interface, for a browser:
// the built page, POST /api/call and GET /api/events (Server-Sent Events).
// Every request must name this server as its Host (and Origin, when sent);
// the API needs the per-run token.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/event_hub.h"

namespace httplib {
class Server;
}

namespace norvane::shell {

struct ServeOptions {
  int port = 0;       // 0: any free port
  std::string token;  // empty: a random one
};

// A request must arrive whole within this time.
inline constexpr std::chrono::seconds kRequestTime{8};
// How long stopping waits for answers already under way before cutting them.
inline constexpr std::chrono::seconds kAnswerGrace{2};
// Connections at once from one user's processes.
inline constexpr int kMaxPerClient = 512;
// Open event streams at once; one more is refused (a page needs one).
inline constexpr std::size_t kMaxEventStreams = 16;
// The largest request body taken, sent whole or in chunks.
inline constexpr std::size_t kMaxBody = 16u << 20;

// 32 random bytes as hexadecimal.
std::string randomToken();
// Equal texts, compared in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

class ServeTransport {
 public:
  ServeTransport(Bridge& bridge, EventHub& hub, const Assets& assets, ServeOptions opts);
  ~ServeTransport();

  // Binds 127.0.0.1:port; nothing is answered until Start.
  core::Status Bind();
  // Answers requests on a background task.
  void Start();
  // Ends every event stream and stops answering.
  void Stop();

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string URL() const;

  // Called once, on the first event-stream connection.
  void OnFirstEventStream(std::function<void()> fn) { firstStream_ = std::move(fn); }
  // Event streams open now (a page that shows the UI holds one).
  std::size_t OpenEventStreams() const { return countStreams_ ? countStreams_() : 0; }

 private:
  void routes();
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const std::string& origin) const;

  Bridge& bridge_;
  EventHub& hub_;
  const Assets& assets_;
  ServeOptions opts_;
  std::string token_;
  int port_ = 0;
  int listenFd_ = -1;
  class ConnectionGuard* guard_ = nullptr;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sawStream_{false};
  std::function<void()> firstStream_;
  std::function<void()> stopStreams_;
  std::function<std::size_t()> countStreams_;
};

}  // namespace norvane::shell
