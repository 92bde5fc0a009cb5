#pragma once
// The user a TCP socket of this machine belongs to, found from its two ends:
// a loopback server tells its own user's connections from other users'.
//   tcpSocketOwner(clientEnd, serverEnd) -> the client process's user
// The kernel is asked for the one socket (a netlink socket-diagnostics
// lookup), so the cost does not grow with the machine's other connections,
// closed ones included; where that is not available, its table of TCP
// sockets is read instead.
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace norvane::shell {

// The owner of the IPv4 TCP socket whose own end is `local` and whose peer
// is `remote`; nothing when no such socket exists.
std::optional<uid_t> tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote);
// The same from the kernel's table of TCP sockets alone.
std::optional<uid_t> tcpSocketOwnerFromTable(const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace norvane::shell
