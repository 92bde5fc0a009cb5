// The loopback server's keeper on Windows. The library hands us no socket
// for a connection, and Windows has no folder of a process's sockets to find
// it in, so requests, not connections, are checked: each one's client end is
// looked up in the system's table of TCP connections, whose rows name the
// owning process, and that process must run as this user. A request's time
// is bounded by the server's read time-out rather than cut here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>
#include <iphlpapi.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "shell/serve.h"
#include "shell/serve_guard.h"
#include "shell/user_sid_windows.h"

namespace norvane::shell {

std::string randomToken() {
  unsigned char buf[32];
  while (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buf, sizeof buf, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
  }
  return core::hexLower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

namespace {

// The process that owns the IPv4 loopback connection from `clientPort` to
// `serverPort`; 0 when there is none.
DWORD loopbackClientPid(int clientPort, int serverPort) {
  std::vector<unsigned char> buf(64 * 1024);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (r != NO_ERROR) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      // Ports are in network order in the low half.
      if (ntohs(static_cast<u_short>(row.dwLocalPort)) == clientPort &&
          ntohs(static_cast<u_short>(row.dwRemotePort)) == serverPort && row.dwLocalAddr == loopback)
        return row.dwOwningPid;
    }
    return 0;
  }
  return 0;
}

class WindowsConnectionGuard : public ConnectionGuard {
 public:
  explicit WindowsConnectionGuard(const int* port) : port_(port) {
    auto sid = currentUserSid();
    if (sid) sid_ = *sid;
  }
  ~WindowsConnectionGuard() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(state_->mu);
      ++state_->running;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(state->mu);
      --state->running;
      state->done.notify_all();
    }).detach();
  }

  // Every connection ends by itself once the server has stopped: at the
  // end of its answer, or when its next read times out.
  void shutdown() override {
    std::unique_lock lk(state_->mu);
    state_->done.wait(lk, [&] { return state_->running == 0; });
  }

  void mark(int, bool) override {}

  bool admits(const httplib::Request& req) override {
    if (sid_.empty() || req.remote_addr != "127.0.0.1") return false;
    DWORD pid = loopbackClientPid(req.remote_port, *port_);
    return pid != 0 && processUserSid(pid) == sid_;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  const int* port_;
  std::wstring sid_;
};

}  // namespace

ConnectionGuard* newConnectionGuard(const int*, const int* port) {
  return new WindowsConnectionGuard(port);
}

void prepareListeningSocket(socket_t sock) {
  // Nobody else may bind the same port, not even with SO_REUSEADDR.
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace norvane::shell
