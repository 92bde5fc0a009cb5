#pragma once
// Shared pieces of the session tests: temporary folders, the PKI scripts,
// and a small HTTPS server that asks for client certificates.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../support/scoped_env.h"

namespace norvane::spv::testing {

namespace fs = std::filesystem;

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// Runs a program (no shell); returns its exit status, output in `out`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// tools/devstack/pki/NAME with arguments; fails the test on a non-zero exit.
std::string pki(const std::string& script, const std::vector<std::string>& args);

std::string readText(const fs::path& p);

using testutil::ScopedEnv;

// tests/spv/session/tls_server.js on a free port; stopped on destruction.
class TestServer {
 public:
  struct Options {
    std::string mode = "renego";     // renego | tls13 | handshake
    fs::path pkiDir;                 // ca.pem, server.pem, server.key
    fs::path serverCert, serverKey;  // override the PKI's server pair
    fs::path clientCANames;          // CAs named in the certificate request
    bool renegotiateEveryRequest = false;
    int listBodySize = 0;  // >0: the listing answers that many bytes of text
  };
  explicit TestServer(const Options& o);
  ~TestServer();
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

// The project's SPV stand-in (tools/devstack/spv) on a free port, with a
// scenario file and a request log; stopped on destruction.
class StandIn {
 public:
  StandIn(const fs::path& pkiDir, const fs::path& scenario, const fs::path& log, const std::string& mode = "reneg");
  ~StandIn();
  std::string url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string url_;
};

constexpr const char* kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";

}  // namespace norvane::spv::testing
