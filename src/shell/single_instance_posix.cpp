/*
 * Lets one process per lock name run by taking a non-blocking flock. The winner binds a Unix
 * socket beside the lock; a later launch that finds the lock taken connects to that socket and
 * sends its arguments and folder as JSON. AcquireIn plays either part, and the winner answers
 * launches once Listen has started the thread that runs serve. That thread and Close share the
 * descriptors in Impl, so Close wakes and joins the thread before closing them.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace norvane::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

const core::Error ErrHandOff = core::Error::sentinel("hand-off to the running instance failed");

// In each field -1 means not open; Close puts it back, so the destructor can follow an explicit
// Close.
struct SingleInstance::Impl {
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd = -1;  // eventfd that ends the accept loop
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

namespace {

// 1 MiB, for requests and replies alike. readAll checks it after appending, so its buffer can pass
// it by up to one 4096-byte read.
constexpr std::size_t kMaxMessage = 1 << 20;

// Reads errno, so a caller that closes a descriptor first must save errno and restore it.
core::Error sysError(std::string_view what) {
  return core::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

core::Result<sockaddr_un> address(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107 bytes
  // fit and 108 do not.
  if (s.size() >= sizeof a.sun_path) return core::failf("socket path too long: {}", s);
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

// Waits until fd is ready for `events` or the time is up.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Worked out again on each turn, so that interrupting signals cannot stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // Also true on a hang-up or socket error; the recv that follows tells which.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone an error here instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until end of stream, the limit or the time is up.
std::optional<std::string> readAll(int fd, std::chrono::steady_clock::time_point until) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!waitFd(fd, POLLIN, until)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Only the peer's end of stream completes a message, which is why sendLaunch shuts down its
    // writing side before it waits for the reply.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// Hands the launch to the running instance; false when nobody answers.
core::Status sendLaunch(const fs::path& socketPath, const LaunchRequest& launch) {
  auto addr = address(socketPath);
  if (!addr) return core::fail(addr.error());
  // The running instance may still be starting: give it a few seconds to
  // start listening.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::fail(sysError("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      json msg{{"args", launch.args}, {"cwd", launch.cwd}};
      // Arguments may hold bytes that are not UTF-8, on which dump would throw by default; they
      // arrive as replacement characters instead.
      bool ok = writeAll(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
      ::shutdown(fd, SHUT_WR);
      auto reply = ok ? readAll(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10)) : std::nullopt;
      ::close(fd);
      if (reply && reply->rfind("ok", 0) == 0) return {};
      return core::failf("the running instance did not accept the launch");
    }
    int err = errno;
    ::close(fd);
    // ENOENT means the socket is not bound yet, ECONNREFUSED that it is not listening yet or is a
    // leftover; both can pass while the lock holder starts. Other errors end the wait at once.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= until) {
      errno = err;
      return core::fail(sysError("another instance is running but does not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

core::Result<fs::path> SingleInstance::RuntimeDir(const fs::path& xdgRuntimeDir) {
  if (xdgRuntimeDir.is_absolute()) {
    std::error_code ec;
    if (fs::is_directory(xdgRuntimeDir, ec)) return xdgRuntimeDir;
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("norvane-{}", ::getuid());
  // A folder that already exists is accepted here and judged by the checks below; lstat is used so
  // that a link is seen as a link.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(sysError("create " + dir.string()));
  struct stat st = {};
  if (::lstat(dir.c_str(), &st) != 0) return core::fail(sysError("stat " + dir.string()));
  // Someone else's folder (or a link) in /tmp must not receive our socket.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return core::failf("unsafe runtime folder {}: not owned by this user or open to others", dir.string());
  return dir;
}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                      const LaunchRequest& launch,
                                                                      const fs::path& xdgRuntimeDir) {
  ASSIGN_OR_RETURN(fs::path dir, RuntimeDir(xdgRuntimeDir));
  return AcquireIn(dir, id, launch);
}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::AcquireIn(const fs::path& dir, const std::string& id,
                                                                        const LaunchRequest& launch) {
  fs::path sock = dir / id;
  // The lock file stays on disk after a run. Removing it could let two processes lock different
  // files under the same name.
  fs::path lock = dir / (id + ".lock");
  auto addr = address(sock);
  if (!addr) return core::fail(addr.error());

  // Close-on-exec matters for the lock: a flock lasts while any copy of the descriptor is open, so
  // a program started from here would otherwise keep it.
  int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd < 0) return core::fail(sysError("open " + lock.string()));
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lfd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return core::fail(sysError("lock " + lock.string()));
    }
    auto sent = sendLaunch(sock, launch);
    // ErrHandOff as the cause sets this apart from failures to set up the lock or the socket.
    if (!sent) return core::fail(core::Error::withCause(sent.error().text(), ErrHandOff));
    return nullptr;
  }

  // We hold the lock: any socket file left is from a run that ended.
  ::unlink(sock.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(lfd);
    return core::fail(sysError("socket"));
  }
  // bind creates the socket file, so the mask makes it owner-only from the start. The mask is the
  // whole process's, hence restored at once.
  mode_t old = ::umask(077);
  int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  // From here connections queue in the backlog, so a launch that comes before Listen waits for its
  // reply rather than being refused.
  if (b != 0 || ::listen(fd, 16) != 0) {
    auto e = sysError("listen on " + sock.string());
    ::close(fd);
    ::close(lfd);
    return core::fail(e);
  }
  ::chmod(sock.c_str(), 0600);

  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->socketPath_ = sock;
  si->impl_->lockFd = lfd;
  si->impl_->listenFd = fd;
  si->impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return si;
}

void SingleInstance::Listen(std::function<void(LaunchRequest)> fn) {
  // A second call keeps the first handler, and after Close nothing starts.
  if (thread_.joinable() || impl_->listenFd < 0) return;
  onLaunch_ = std::move(fn);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  for (;;) {
    pollfd p[2] = {{impl_->listenFd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop wins over waiting launches.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only this user's own processes may hand us a launch.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    // Clients are served one at a time; the limit bounds how long a silent one delays the next, or
    // a Close that is joining this thread.
    auto text = readAll(c, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test just
    // as the null for unread text does.
    json msg = text ? json::parse(*text, nullptr, false) : json();
    LaunchRequest launch;
    bool ok = msg.is_object() && msg.contains("args") && msg["args"].is_array() && msg.contains("cwd") &&
              msg["cwd"].is_string();
    if (ok) {
      for (const auto& a : msg["args"]) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        launch.args.push_back(a.get<std::string>());
      }
      launch.cwd = msg["cwd"].get<std::string>();
    }
    // Answered before the handler runs, so the sender can end without waiting for it; "ok" says
    // the request was well formed, not that the handler succeeded.
    writeAll(c, ok ? "ok\n" : "bad request\n");
    ::close(c);
    if (ok && onLaunch_) {
      try {
        onLaunch_(std::move(launch));
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A failing handler loses this one launch; the listener keeps serving.
      }
    }
  }
}

// Must not be called from the launch handler, which runs on the thread joined here.
void SingleInstance::Close() {
  Impl& h = *impl_;
  if (h.wakeFd >= 0) {
    uint64_t one = 1;
    (void)!::write(h.wakeFd, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (h.listenFd >= 0) {
    ::unlink(socketPath_.c_str());
    ::close(h.listenFd);
    h.listenFd = -1;
  }
  if (h.wakeFd >= 0) {
    ::close(h.wakeFd);
    h.wakeFd = -1;
  }
  // Released last: once the lock is free a new instance may bind the same path, and unlinking
  // after that would remove its socket.
  if (h.lockFd >= 0) {
    ::close(h.lockFd);
    h.lockFd = -1;
  }
}

SingleInstance::~SingleInstance() {
  Close();
}

}  // namespace norvane::shell
