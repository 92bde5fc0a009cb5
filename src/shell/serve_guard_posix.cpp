#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "shell/serve.h"
#include "shell/serve_guard.h"
#include "shell/socket_owner.h"

namespace norvane::shell {

namespace fs = std::filesystem;

std::string randomToken() {
  unsigned char buf[32];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return core::hexLower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// The connections of the server, one thread each, watched from the
// listening thread: a request must arrive whole (headers and body) within
// kRequestTime of the connection or of the previous answer, each client (the
// user the peer socket belongs to) has at most kMaxPerClient connections, and
// other users' connections are refused. The library gives no handle on an
// accepted socket, so each new one is found among this process's sockets
// right after the accept.
class PosixConnectionGuard : public ConnectionGuard {
 public:
  explicit PosixConnectionGuard(const int* listenFd, const int* port) : listenFd_(listenFd), port_(port) {}
  ~PosixConnectionGuard() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    auto now = std::chrono::steady_clock::now();
    int fd = -1, peer = -1;
    {
      std::lock_guard lk(mu_);
      fd = findNewSocket();
      if (fd >= 0) {
        Conn c;
        c.peerPort = peerPort(fd);
        c.uid = peerUid(fd);
        c.deadline = now + kRequestTime;
        int same = 0;
        for (auto& [_, o] : conns_) same += o.uid == c.uid ? 1 : 0;
        if (c.uid != ::getuid() || same >= kMaxPerClient) ::shutdown(fd, SHUT_RDWR);
        peer = c.peerPort;
        conns_[fd] = c;
      }
      expireLocked(now);
      ++running_;
    }
    std::thread([this, fn = std::move(fn), fd, peer] {
      fn();
      std::lock_guard lk(mu_);
      // The number may belong to a newer connection by now.
      if (auto it = conns_.find(fd); it != conns_.end() && it->second.peerPort == peer) conns_.erase(it);
      --running_;
      done_.notify_all();
    }).detach();
  }

  // Other users' connections were cut as they came in.
  bool admits(const httplib::Request&) override { return true; }

  void on_idle() override {
    std::lock_guard lk(mu_);
    expireLocked(std::chrono::steady_clock::now());
  }

  // Connections waiting for a request are cut at once. An answer under way
  // gets a moment to be written (a restart answers its caller, then quits);
  // past that, it is cut too.
  void shutdown() override {
    std::unique_lock lk(mu_);
    auto cut = [&](bool answering) {
      for (auto& [fd, c] : conns_)
        if ((answering || c.limited) && peerPort(fd) == c.peerPort) ::shutdown(fd, SHUT_RDWR);
    };
    cut(false);
    if (done_.wait_for(lk, kAnswerGrace, [&] { return running_ == 0; })) return;
    cut(true);
    done_.wait(lk, [&] { return running_ == 0; });
  }

  void mark(int port, bool deadline) override {
    std::lock_guard lk(mu_);
    for (auto& [fd, c] : conns_) {
      if (c.peerPort != port) continue;
      c.limited = deadline;
      c.deadline = std::chrono::steady_clock::now() + kRequestTime;
    }
  }

 private:
  struct Conn {
    int peerPort = -1;
    uid_t uid = static_cast<uid_t>(-1);
    bool limited = true;
    std::chrono::steady_clock::time_point deadline;
  };

  static int localPort(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET) return -1;
    return ntohs(a.sin_port);
  }
  static int peerPort(int fd) { return localPort(fd, true); }

  // The socket accepted last: connected to our port and not known yet (or
  // known with another peer, the number having been reused).
  int findNewSocket() {
    std::error_code ec;
    int found = -1;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      int fd = std::atoi(it->path().filename().c_str());
      if (fd == *listenFd_) continue;
      // Anything but an IPv4 socket fails here: no need to read the link.
      if (localPort(fd, false) != *port_) continue;
      int peer = peerPort(fd);
      if (peer < 0) continue;
      auto known = conns_.find(fd);
      if (known != conns_.end() && known->second.peerPort == peer) continue;
      found = fd;
    }
    return found;
  }

  // The owner of the client's end of `fd`.
  static uid_t peerUid(int fd) {
    sockaddr_in ours{}, theirs{};
    socklen_t len = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0 || ours.sin_family != AF_INET)
      return static_cast<uid_t>(-1);
    len = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0 || theirs.sin_family != AF_INET)
      return static_cast<uid_t>(-1);
    return tcpSocketOwner(theirs, ours).value_or(static_cast<uid_t>(-1));
  }

  void expireLocked(std::chrono::steady_clock::time_point now) {
    for (auto& [fd, c] : conns_) {
      if (!c.limited || now < c.deadline) continue;
      // Still the same connection (the number may have been reused)?
      if (peerPort(fd) == c.peerPort) ::shutdown(fd, SHUT_RDWR);
      c.limited = false;
    }
  }

  const int* listenFd_;
  const int* port_;
  std::mutex mu_;
  std::condition_variable done_;
  std::map<int, Conn> conns_;
  int running_ = 0;
};

ConnectionGuard* newConnectionGuard(const int* listenSock, const int* port) {
  return new PosixConnectionGuard(listenSock, port);
}

void prepareListeningSocket(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace norvane::shell
