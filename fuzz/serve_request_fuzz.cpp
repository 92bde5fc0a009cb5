// Serve mode's request handling: the bytes of one connection sent to the
// real loopback server (routing, the host, origin and token checks, the call
// body and its arguments), the answer read to the end.
//
// "@HOST@" in an input stands for this server's "127.0.0.1:PORT" and
// "@TOKEN@" for its token, so that the corpus can reach past the checks.
// The event stream never ends by itself, so authenticated requests are only
// tried as POST (the call route); the stream's own checks still see every
// unauthenticated request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/serve.h"

namespace sh = norvane::shell;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

struct Server {
  sh::Assets assets;
  sh::Bridge bridge;
  sh::EventHub hub;
  std::unique_ptr<sh::ServeTransport> transport;

  Server() {
    assets.Add("/index.html", "<!doctype html><title>Norvane</title>");
    assets.Add("/assets/app-1234.js", "console.log(1)");
    bridge.AddObject("main.SpvService");
    bridge.Bind("main.SpvService", "Add", [](int a, int b) { return int64_t{a} + b; });
    bridge.Bind("main.SpvService", "Echo", [](std::vector<std::string> v) { return v; });
    bridge.Bind("main.SpvService", "Fail",
                []() -> norvane::core::Status { return norvane::core::fail(std::string("session expired")); });
    transport = std::make_unique<sh::ServeTransport>(bridge, hub, assets, sh::ServeOptions{0, std::string(kToken)});
    if (!transport->Bind()) std::abort();
    transport->Start();
  }
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// A connection to the server. The fuzzer's own timer signal can cut a
// connect short, and a long run can find every local port of the machine
// held by closed connections for a while: those are tried again on a new
// socket. Any other failure means the server stopped listening.
int connectTo(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    ::close(fd);
    if ((err != EINTR && err != EADDRNOTAVAIL) || attempt == 1000) {
      std::fprintf(stderr, "connect to the server: %s\n", std::strerror(err));
      std::abort();
    }
    if (err == EADDRNOTAVAIL) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string req(reinterpret_cast<const char*>(data), size);
  auto& s = server();
  replaceAll(req, "@HOST@", "127.0.0.1:" + std::to_string(s.transport->Port()));
  replaceAll(req, "@TOKEN@", kToken);
  if (req.find(kToken) != std::string::npos && !req.starts_with("POST ")) return -1;

  int fd = connectTo(s.transport->Port());
  std::size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
