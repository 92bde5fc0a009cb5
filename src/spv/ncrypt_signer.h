#pragma once
// TLS signatures with the private key of a Windows store certificate,
// through CNG (NCryptSignHash). Windows only.
#ifndef _WIN32
#error "spv/ncrypt_signer.h is for the Windows build only"
#endif
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include <mutex>

#include "spv/tls_keys.h"

namespace norvane::spv {

// A key as CryptAcquireCertificatePrivateKey hands it out.
struct AcquiredKey {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD keySpec = 0;  // CERT_NCRYPT_KEY_SPEC for a CNG key
  bool callerFrees = false;
};

// Frees the key when Windows left that to the caller.
void freeKeyHandle(const AcquiredKey& key);

// PKCS#1 v1.5 for RSA keys, and the raw r||s of ECDSA keys turned to DER.
// Keys of the older CryptoAPI providers are held but cannot sign.
class NcryptSigner final : public ExternalSigner {
 public:
  NcryptSigner(AcquiredKey key, bool ecdsa) : key_(key), ecdsa_(ecdsa) {}
  ~NcryptSigner() override { release(); }

  // Frees the key; later signatures fail.
  void release();

  core::Result<std::string> signPKCS1(int hashNid, std::string_view digest) override;
  core::Result<std::string> signPSS(int, int, int, std::string_view) override;
  core::Result<std::string> signRaw(std::string_view) override;
  core::Result<std::string> signECDSA(std::string_view digest) override;
  bool hasPSS() const override { return false; }
  bool hasRaw() const override { return false; }

 private:
  core::Result<std::string> sign(int hashNid, std::string_view digest);

  std::mutex mu_;
  AcquiredKey key_;
  bool released_ = false;
  bool ecdsa_;
};

}  // namespace norvane::spv
