#include "private_pcscd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <PCSC/winscard.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace norvane::devstack {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

bool tcpPortFree(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The lowest port the system hands out to connections and to listeners on
// port 0 (32768 when it cannot be read).
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 11000 ? low : 32768;
}

// Two adjacent free ports: the driver opens one per slot. Taken below the
// range the system hands out itself, so that no connection or port-0
// listener of a test running beside this one takes them between this check
// and the driver's bind.
uint16_t pickPortPair() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> dist(10000, ephemeralLow() - 2);
  for (int i = 0; i < 200; ++i) {
    auto p = static_cast<uint16_t>(dist(rng));
    if (tcpPortFree(p) && tcpPortFree(static_cast<uint16_t>(p + 1))) return p;
  }
  return 0;
}

// The directory of this process's socket, made once.
const std::string& processDir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "norvane-pcscd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::string();
    return tmpl;
  }();
  return dir;
}

}  // namespace

std::string PrivatePcscd::readerName(int slot) {
  return fmt::format("Virtual PCD 00 {:02}", slot);
}

core::Result<std::unique_ptr<PrivatePcscd>> PrivatePcscd::start(bool virtualReader) {
  if (::access(kPcscd, X_OK) != 0) return core::failf("pcscd not found at {}: install the pcscd package", kPcscd);
  if (virtualReader && ::access(kVpcdDriver, R_OK) != 0)
    return core::failf("vpcd driver not found at {}: install the vsmartcard-vpcd package", kVpcdDriver);
  const std::string& dir = processDir();
  if (dir.empty()) return core::failf("make pcscd folder: {}", std::strerror(errno));

  std::unique_ptr<PrivatePcscd> d(new PrivatePcscd());
  d->dir_ = dir;
  d->socket_ = dir + "/pcscd.comm";
  d->confDir_ = dir + "/reader.conf.d";
  d->logFile_ = dir + "/pcscd.log";
  d->virtualReader_ = virtualReader;

  std::error_code ec;
  fs::remove_all(d->confDir_, ec);
  fs::create_directories(d->confDir_, ec);  // the folder itself may be gone after an earlier instance
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return core::failf("make {}: {}", d->confDir_, ec.message());
  if (virtualReader) {
    d->port_ = pickPortPair();
    if (d->port_ == 0) return core::fail("no free port pair for the virtual reader");
    std::ofstream conf(d->confDir_ + "/vpcd");
    conf << "FRIENDLYNAME \"Virtual PCD\"\n"
         << fmt::format("DEVICENAME   /dev/null:0x{:X}\n", d->port_) << "LIBPATH      " << kVpcdDriver << "\n"
         << fmt::format("CHANNELID    0x{:X}\n", d->port_);
    if (!conf) return core::failf("write reader configuration in {}", d->confDir_);
  }

  // Clients of this process find the daemon here (read once by pcsclite).
  ::setenv("PCSCLITE_CSOCK_NAME", d->socket_.c_str(), 1);
  if (auto st = d->spawn(); !st) return core::fail(st.error());
  return d;
}

core::Status PrivatePcscd::spawn() {
  ::unlink(socket_.c_str());
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return core::failf("pcscd socket: {}", std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
    int e = errno;
    ::close(ls);
    return core::failf("pcscd socket {}: {}", socket_, std::strerror(e));
  }
  ::chmod(socket_.c_str(), 0600);

  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls may run between fork and exec.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LISTEN_", 7) != 0) envs.emplace_back(*e);
  }
  envs.emplace_back("LISTEN_FDS=1");
  std::vector<std::string> args = {"pcscd", "--foreground", "--config", confDir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int logFd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(ls);
    if (logFd >= 0) ::close(logFd);
    return core::failf("fork pcscd: {}", std::strerror(e));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    // Socket activation: the listening socket is descriptor 3 and the
    // variables name this very process.
    if (ls == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(ls, 3);
    }
    char pidBuf[32];
    char* q = pidBuf + sizeof pidBuf;
    *--q = '\0';
    pid_t me = ::getpid();
    do {
      *--q = static_cast<char>('0' + me % 10);
      me /= 10;
    } while (me > 0);
    char listenPid[64];
    size_t n = std::strlen("LISTEN_PID=");
    std::memcpy(listenPid, "LISTEN_PID=", n);
    std::memcpy(listenPid + n, q, std::strlen(q) + 1);
    std::vector<char*> envp;
    envp.reserve(envs.size() + 2);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(listenPid);
    envp.push_back(nullptr);
    ::execve(kPcscd, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(ls);  // only the daemon listens: once it is gone, clients are refused
  if (logFd >= 0) ::close(logFd);
  pid_ = pid;

  // The daemon answers once its readers are loaded; a context is our probe.
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) {
    (void)stop();
    return core::failf("pcscd did not come up ({}): {}", pcsc_stringify_error(rv), output());
  }
  SCardReleaseContext(ctx);
  return {};
}

core::Status PrivatePcscd::stop() {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  ::unlink(socket_.c_str());
  return {};
}

core::Status PrivatePcscd::restart() {
  if (auto st = stop(); !st) return st;
  return spawn();
}

PrivatePcscd::~PrivatePcscd() {
  (void)stop();
  // The name stays reserved for this process (pcsclite remembers the socket
  // path); a later instance makes the folder again.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PrivatePcscd::output() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Status PrivatePcscd::waitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return core::failf("waitForCard: {}", pcsc_stringify_error(rv));
  SCARD_READERSTATE st{};
  st.szReader = reader.c_str();
  st.dwCurrentState = SCARD_STATE_UNAWARE;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  core::Status result = core::failf("reader {} did not become {} in time", reader, present ? "full" : "empty");
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    rv = SCardGetStatusChange(ctx, static_cast<DWORD>(left.count()), &st, 1);
    if (rv == SCARD_E_TIMEOUT) break;
    if (rv != SCARD_S_SUCCESS) {
      result = core::failf("waitForCard {}: {}", reader, pcsc_stringify_error(rv));
      break;
    }
    bool has = (st.dwEventState & SCARD_STATE_PRESENT) != 0;
    if (has == present) {
      result = {};
      break;
    }
    st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(ctx);
  return result;
}

}  // namespace norvane::devstack
