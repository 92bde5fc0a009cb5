/*
 * Checks two ways to find which user owns one end of a loopback TCP connection: asking the kernel,
 * and reading its table. Each test builds real connections, reads the addresses of both ends from
 * the sockets, and runs the same expectations against both lookups through ways(). One test looks
 * for a connection of its own among many closed ones; the other has a child process connect as
 * another user, which needs root.
 */
#include "shell/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvane::shell {
namespace {

constexpr uid_t kNobody = 65534;

// With peer set, returns the far end as this socket sees it; otherwise the socket's own end.
sockaddr_in endOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(r, 0);
  return a;
}

// The port is left at zero, so the kernel picks a free one; callers read it back with endOf.
int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  return fd;
}

// Returns -1 when either step fails, and closes the socket if only the connection failed.
int connectTo(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using Lookup = std::function<std::optional<uid_t>(const sockaddr_in&, const sockaddr_in&)>;

struct Way {
  const char* name;
  Lookup lookup;
};

const std::vector<Way>& ways() {
  static const std::vector<Way> w{{"kernel", tcpSocketOwner}, {"table", tcpSocketOwnerFromTable}};
  return w;
}

// Both ends of a connection of our own, found among many closed ones (which
// the kernel keeps a while, each with its own line in the table).
TEST(SocketOwner, FindsBothEndsOfOwnConnectionAmongClosedOnes) {
  int lfd = listenLoopback();
  sockaddr_in server = endOf(lfd, false);
  // The client's end closes first, so it is the one that the kernel holds on to for a while after
  // the close.
  for (int i = 0; i < 300; ++i) {
    int c = connectTo(server);
    ASSERT_GE(c, 0);
    int a = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    ::close(c);
    ::close(a);
  }
  int c = connectTo(server);
  ASSERT_GE(c, 0);
  int a = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(a, 0);
  sockaddr_in clientEnd = endOf(c, false), serverEnd = endOf(a, false);
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.name);
    // The first address is the end whose owner is asked for, the second is its peer; here both
    // ends are ours, so both orders give this user.
    EXPECT_EQ(w.lookup(clientEnd, serverEnd), ::getuid());
    EXPECT_EQ(w.lookup(serverEnd, clientEnd), ::getuid());
    // Ends that belong to no socket: another peer port, another address.
    sockaddr_in otherPort = clientEnd;
    // Flipping the lowest bit gives a neighbouring port (40000 becomes 40001, 40001 becomes
    // 40000), so it differs and cannot overflow.
    otherPort.sin_port = htons(static_cast<uint16_t>(ntohs(clientEnd.sin_port) ^ 1));
    EXPECT_EQ(w.lookup(otherPort, serverEnd), std::nullopt);
    sockaddr_in otherAddr = clientEnd;
    otherAddr.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_EQ(w.lookup(otherAddr, serverEnd), std::nullopt);
  }
  ::close(c);
  ::close(a);
  ::close(lfd);
}

// A connection made by another user's process is that user's.
TEST(SocketOwner, TellsAnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int lfd = listenLoopback();
  sockaddr_in server = endOf(lfd, false);
  // Holds the child's connection open. The child blocks reading until the last write end is
  // closed, which is why it closes its own copy first; otherwise its read would not see the end of
  // the pipe.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    // Group before user, since setgid needs the root rights that setuid gives up.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int fd = connectTo(server);
    if (fd < 0) ::_exit(3);
    char b;
    (void)!::read(hold[0], &b, 1);  // keeps the connection until the parent is done
    ::_exit(0);
  }
  ::close(hold[0]);
  int a = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(a, 0);
  // The client's socket lives in the child, so its address is read as the peer of the accepted
  // one.
  sockaddr_in serverEnd = endOf(a, false), clientEnd = endOf(a, true);
  for (const auto& w : ways()) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.lookup(clientEnd, serverEnd), kNobody);
    // The server's end of the same connection stays ours, so a lookup that mixed up the two ends
    // would fail here.
    EXPECT_EQ(w.lookup(serverEnd, clientEnd), ::getuid());
  }
  ::close(hold[1]);
  // The write end was closed just above; waiting for the child before that would block for ever.
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ::close(a);
  ::close(lfd);
}

}  // namespace
}  // namespace norvane::shell
