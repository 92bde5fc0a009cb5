/*
 * Builds short-lived X.509 certificates with OpenSSL and leaves them on disk as PEM files, for TLS
 * tests with a matching and a foreign issuer. Work runs in order: a key, a certificate signed by
 * its issuer or by itself, then the files, so a CA has to exist before the certificates it signs.
 * The OpenSSL objects are freed at the end of the creating function and callers get paths. A
 * separate hook loads such a pair into an SSL_CTX.
 */
#include "test_pki.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace norvane::spv::testpki {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EC key generation failed");
  return k;
}

// The context gives OpenSSL both certificates, because the values "hash" and "keyid" are computed
// from them rather than written out. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, const char* san,
              const char* eku, long serial) {
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour back tolerates a small clock difference; the end is 3600 * 24 * 30 = 2592000
  // seconds, or 30 days, from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Norvane Test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (ca) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_key_usage, "critical,digitalSignature");
    addExt(c, iss, NID_ext_key_usage, eku);
  }
  // The hash is taken over the public key, so the key is set earlier. A child's authority
  // identifier is copied from the issuer's subject identifier, so an issuer needs its own first.
  addExt(c, iss, NID_subject_key_identifier, "hash");
  if (issuer) addExt(c, iss, NID_authority_key_identifier, "keyid");
  if (san) addExt(c, iss, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above; a
  // certificate without an issuer is signed with its own key.
  if (!X509_sign(c, issuer ? issuerKey : key, EVP_sha256())) throw std::runtime_error("sign failed");
  return c;
}

void writeKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

void writeCert(const std::string& path, X509* c) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, c);
  std::fclose(f);
}

}  // namespace

TestPKI TestPKI::create(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestPKI p;
  p.dir = dir;
  auto at = [&](const char* n) { return (dir / n).string(); };
  p.caCert = at("ca.pem");
  p.caKey = at("ca.key");
  p.serverCert = at("server.pem");
  p.serverKey = at("server.key");
  p.clientCert = at("client.pem");
  p.clientKey = at("client.key");
  p.foreignCert = at("foreign.pem");
  p.foreignKey = at("foreign.key");

  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Norvane Test CA", nullptr, nullptr, true, nullptr, nullptr, 1);
  EVP_PKEY* srvKey = newKey();
  X509* srv = newCert(srvKey, "localhost", ca, caKey, false, "DNS:localhost,IP:127.0.0.1", "serverAuth", 2);
  EVP_PKEY* cliKey = newKey();
  X509* cli = newCert(cliKey, "POPESCU ION 1800101000000", ca, caKey, false, nullptr, "clientAuth", 3);
  EVP_PKEY* otherCaKey = newKey();
  // This second CA stays in memory: its files are not written, so nothing in the folder can verify
  // the foreign certificate.
  X509* otherCa = newCert(otherCaKey, "Other CA", nullptr, nullptr, true, nullptr, nullptr, 4);
  EVP_PKEY* forKey = newKey();
  X509* forCert = newCert(forKey, "Stranger", otherCa, otherCaKey, false, nullptr, "clientAuth", 5);

  writeCert(p.caCert, ca);
  writeKey(p.caKey, caKey);
  writeCert(p.serverCert, srv);
  writeKey(p.serverKey, srvKey);
  writeCert(p.clientCert, cli);
  writeKey(p.clientKey, cliKey);
  writeCert(p.foreignCert, forCert);
  writeKey(p.foreignKey, forKey);

  for (X509* c : {ca, srv, cli, otherCa, forCert}) X509_free(c);
  for (EVP_PKEY* k : {caKey, srvKey, cliKey, otherCaKey, forKey}) EVP_PKEY_free(k);
  return p;
}

std::function<core::Status(SSL_CTX*)> pemClientCert(const std::string& certFile, const std::string& keyFile) {
  return [certFile, keyFile](SSL_CTX* ctx) -> core::Status {
    // Certificate first: OpenSSL then checks the private key against it, and a mismatched pair
    // fails here, not in the handshake.
    if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Leftover entries in the thread's error queue could be mistaken for the failure of a later
      // TLS call.
      ERR_clear_error();
      return core::failf("load client certificate {}", certFile);
    }
    return {};
  };
}

std::filesystem::path makeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in the string itself and creates the folder with mode
  // 0700.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace norvane::spv::testpki
