#pragma once
// A Unix socket bound at a path, for tests that play a peer: a stale socket
// file left by a killed process (bound, then closed), or a listener that
// never answers as it should.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace norvane::testutil {

// A socket bound at `path`, listening when `backlog` is above zero; -1 when
// the path is too long or the socket cannot be made.
inline int bindUnixSocket(const std::filesystem::path& path, int backlog = 0) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof a.sun_path) return -1;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog > 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket file a killed process leaves behind: there, and nobody listening.
inline bool leaveStaleSocket(const std::filesystem::path& path) {
  int fd = bindUnixSocket(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace norvane::testutil
