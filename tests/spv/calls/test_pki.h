#pragma once
// A throw-away certificate authority for the TLS tests: a CA, a server
// certificate for 127.0.0.1/localhost, a client certificate from the same
// CA, and a client certificate from a foreign CA, all written as PEM files.
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace norvane::spv::testpki {

struct TestPKI {
  std::filesystem::path dir;
  std::string caCert;  // the CA certificate (trust this for the server)
  std::string caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;    // issued by the CA
  std::string foreignCert, foreignKey;  // issued by another CA

  // Writes everything under `dir` (created when missing).
  static TestPKI create(const std::filesystem::path& dir);
};

// An SSL_CTX hook that offers the PEM certificate and key as the client
// certificate.
std::function<core::Status(SSL_CTX*)> pemClientCert(const std::string& certFile, const std::string& keyFile);

// A fresh private folder under the system's temporary folder.
std::filesystem::path makeTempDir(const std::string& prefix);

}  // namespace norvane::spv::testpki
