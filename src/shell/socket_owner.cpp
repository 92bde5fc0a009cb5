#include "shell/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fd.h"

namespace norvane::shell {

namespace {

// What the kernel said about the socket: found (with its owner), no such
// socket, or the question could not be asked here.
enum class Lookup { Found, Missing, Unavailable };

Lookup askKernel(const sockaddr_in& local, const sockaddr_in& remote, uid_t& owner) {
  core::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Lookup::Unavailable;

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP: the one socket with exactly these ends, looked up
  // the way an arriving packet finds it.
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = local.sin_port;
  msg.req.id.idiag_dport = remote.sin_port;
  msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return Lookup::Unavailable;

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Lookup::Unavailable;
  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::Unavailable;
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return err == ENOENT ? Lookup::Missing : Lookup::Unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    return Lookup::Found;
  }
  return Lookup::Unavailable;
}

}  // namespace

// The whole table, one line per socket of the machine: slow when there are
// many, kept for kernels without socket diagnostics.
std::optional<uid_t> tcpSocketOwnerFromTable(const sockaddr_in& local, const sockaddr_in& remote) {
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return std::nullopt;
  char line[512];
  std::optional<uid_t> uid;
  (void)!std::fgets(line, sizeof line, f);  // the header
  while (std::fgets(line, sizeof line, f)) {
    unsigned laddr = 0, lport = 0, raddr = 0, rport = 0, u = 0;
    // The addresses are the raw 32-bit values, written as the machine
    // holds them: the same as s_addr.
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u", &laddr, &lport, &raddr, &rport, &u) != 5)
      continue;
    if (lport == ntohs(local.sin_port) && rport == ntohs(remote.sin_port) && laddr == local.sin_addr.s_addr &&
        raddr == remote.sin_addr.s_addr) {
      uid = static_cast<uid_t>(u);
      break;
    }
  }
  std::fclose(f);
  return uid;
}

std::optional<uid_t> tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  uid_t owner = 0;
  switch (askKernel(local, remote, owner)) {
    case Lookup::Found:
      return owner;
    case Lookup::Missing:
      return std::nullopt;
    case Lookup::Unavailable:
      break;
  }
  return tcpSocketOwnerFromTable(local, remote);
}

}  // namespace norvane::shell
