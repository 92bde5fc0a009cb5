#pragma once
// TLS client certificates whose private keys live elsewhere (a PKCS#11 token,
// the NSS store): an OpenSSL key object whose sign operation calls back into
// the holder of the key, and a client-certificate callback that picks, per
// certificate request, the first offered certificate the server accepts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/error.h"

namespace norvane::spv {

// Signs digests with a key the program cannot read.
class ExternalSigner {
 public:
  virtual ~ExternalSigner() = default;
  // RSA PKCS#1 v1.5 over the DigestInfo of `digest` (hashNid: NID_sha256...).
  virtual core::Result<std::string> signPKCS1(int hashNid, std::string_view digest) = 0;
  // RSA-PSS over `digest`, MGF1 with `mgf1Nid`, `saltLen` bytes of salt.
  virtual core::Result<std::string> signPSS(int hashNid, int mgf1Nid, int saltLen, std::string_view digest) = 0;
  // Raw RSA (no padding) of a block as long as the modulus.
  virtual core::Result<std::string> signRaw(std::string_view block) = 0;
  // ECDSA over `digest`, DER-encoded.
  virtual core::Result<std::string> signECDSA(std::string_view digest) = 0;
  virtual bool hasPSS() const = 0;  // signPSS works
  virtual bool hasRaw() const = 0;  // signRaw works
};

// DigestInfo DER of a digest for PKCS#1 v1.5 signatures.
core::Result<std::string> digestInfo(int hashNid, std::string_view digest);

// The hash mechanism and MGF of PKCS#11's RSA-PSS parameters for OpenSSL's
// digests (CKM_SHA* and CKG_MGF1_SHA*; the numbers are the same in every
// PKCS#11 header); none for a digest PKCS#11 has no number for.
struct PssMechanisms {
  unsigned long hashAlg;
  unsigned long mgf;
};
std::optional<PssMechanisms> pssMechanisms(int hashNid, int mgf1Nid);

// The DER SEQUENCE { r INTEGER, s INTEGER } of a raw r||s signature (split at
// the floor of half the length).
core::Result<std::string> ecdsaRawToDER(std::string_view raw);

struct OwnedX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct OwnedPKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// One certificate with a key that signs through `signer`.
struct OfferedCert {
  std::unique_ptr<X509, OwnedX509> cert;
  std::unique_ptr<EVP_PKEY, OwnedPKey> key;
  bool pss = false;  // the key can make RSA-PSS signatures
};

// Parses DER and builds the signing key; RSA and EC certificates only.
core::Result<OfferedCert> makeOfferedCert(std::string_view der, const std::shared_ptr<ExternalSigner>& signer);

// The certificates a session offers, in order.
struct ClientCertOffer {
  std::vector<OfferedCert> certs;
};

// Installs the offer on a new TLS context: client-certificate callback, the
// signature algorithms the keys can make, the leaf sent alone, renegotiation
// by the server allowed. The context keeps the offer alive.
core::Status installClientCertOffer(SSL_CTX* ctx, std::shared_ptr<const ClientCertOffer> offer);

// The index of the certificate the server's request picks (acceptable issuers
// and signature algorithms), or -1. Exposed for tests.
int chooseClientCert(SSL* ssl, const ClientCertOffer& offer);

}  // namespace norvane::spv
