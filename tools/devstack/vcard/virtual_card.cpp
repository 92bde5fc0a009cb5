/*
 * Plays a smart card towards the vpcd driver over TCP. plug connects and starts a thread that
 * answers the driver's frames; unplug shuts the socket down, which wakes that thread, then joins
 * it and closes the descriptor. Both hold mu_ throughout, so they never overlap. After the driver
 * hangs up, fd_ stays set, so unplug has to run before plug connects again.
 */
#include "virtual_card.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvane::devstack {

namespace {

// TCP may deliver a frame in pieces, so this loops until n bytes are in. False means an error or a
// closed connection, even partway through.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Two length bytes, high one first, precede the payload: 15 bytes of ATR go out as 00 0F and the
// data. Payloads must not exceed 65535 bytes. MSG_NOSIGNAL turns a vanished peer into false
// instead of a SIGPIPE that would end the process.
bool writeFrame(int fd, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.append(payload);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

VirtualCard::VirtualCard(std::string host, uint16_t port, std::string atr)
    : host_(std::move(host)), port_(port), atr_(std::move(atr)) {}

VirtualCard::~VirtualCard() {
  unplug();
}

std::string VirtualCard::defaultATR() {
  static const unsigned char atr[] = {0x3B, 0xD5, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F,
                                      0xC3, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x0A};
  return std::string(reinterpret_cast<const char*>(atr), sizeof atr);
}

core::Status VirtualCard::plug(std::chrono::milliseconds timeout) {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &res); rc != 0)
    return core::failf("vcard: resolve {}: {}", host_, gai_strerror(rc));

  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  int lastErr = 0;
  while (fd < 0) {
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) continue;
      if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
        fd = s;
      } else {
        // Saved at once, because close may overwrite errno.
        lastErr = errno;
        ::close(s);
      }
    }
    // The deadline is checked after a pass over the addresses, so even a zero timeout makes one
    // attempt.
    if (fd >= 0 || std::chrono::steady_clock::now() >= deadline) break;
    // The driver opens its port while the daemon loads it; nothing signals
    // that to an outside program, so try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  freeaddrinfo(res);
  if (fd < 0) return core::failf("vcard: connect {}:{}: {}", host_, port_, std::strerror(lastErr));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  plugged_ = true;
  // The thread gets its own copy of the descriptor and must not lock mu_, since unplug holds it
  // while joining.
  thread_ = std::thread([this, fd] { serve(fd); });
  return {};
}

void VirtualCard::unplug() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // The descriptor is closed only after the join; otherwise its number could be reused while the
  // thread still reads from it.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
  plugged_ = false;
}

void VirtualCard::serve(int fd) {
  while (true) {
    unsigned char hdr[2];
    if (!readFull(fd, hdr, 2)) break;
    size_t len = (size_t(hdr[0]) << 8) | hdr[1];
    std::string msg(len, '\0');
    if (len > 0 && !readFull(fd, msg.data(), len)) break;
    // A one-byte frame is a control code, and only the ATR request is answered. Frames of other
    // lengths count as APDUs.
    if (len == 1) {
      switch (static_cast<unsigned char>(msg[0])) {
        case 0:  // power off
        case 1:  // power on
        case 2:  // reset
          break;
        case 4:  // get ATR
          if (!writeFrame(fd, atr_)) return;
          break;
        default:
          break;
      }
      continue;
    }
    ++apdus_;
    // The length is given explicitly below because the second byte is zero and would end a C
    // string.
    static const char notSupported[] = {'\x6D', '\x00'};
    if (!writeFrame(fd, std::string_view(notSupported, 2))) break;
  }
  plugged_ = false;
}

}  // namespace norvane::devstack
