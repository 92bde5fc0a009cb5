// The store certificates from the current user's personal store ("MY"),
// signing through CNG.
#include "spv/certstore.h"

#include <windows.h>
// After windows.h, which it needs (kept apart so that sorting leaves it there).
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "core/windows.h"
#include "spv/certstore_fields.h"
#include "spv/http.h"
#include "spv/ncrypt_signer.h"

namespace norvane::spv {

namespace {

struct StoreCloser {
  void operator()(void* s) const { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct CertFreer {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

core::Result<Store> openMyStore() {
  HCERTSTORE s =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
  if (!s) return core::fail(core::Error::wrap("open cert store", core::lastError("CertOpenStore")));
  return Store(s);
}

std::string_view derOf(const CERT_CONTEXT* c) {
  return std::string_view(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
}

// Calls `fn` for each certificate in the store's order until it answers
// false.
template <class Fn>
void forEachCert(HCERTSTORE store, Fn&& fn) {
  const CERT_CONTEXT* c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(store, c)) != nullptr) {
    if (!fn(c)) {
      ::CertFreeCertificateContext(c);  // the enumeration would have freed it
      return;
    }
  }
}

// Whether Windows hands the key over without asking the user.
bool keyWithoutPrompt(const CERT_CONTEXT* c) {
  AcquiredKey key;
  BOOL callerFrees = FALSE;
  if (!::CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr,
                                           &key.handle, &key.keySpec, &callerFrees))
    return false;
  key.callerFrees = callerFrees != FALSE;
  freeKeyHandle(key);
  return true;
}

bool isECKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, OwnedX509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return x && X509_get0_pubkey(x.get()) && EVP_PKEY_base_id(X509_get0_pubkey(x.get())) == EVP_PKEY_EC;
}

}  // namespace

core::Result<std::vector<StoreCertInfo>> ListStoreCerts(const Endpoints&) {
  ASSIGN_OR_RETURN(auto store, openMyStore());
  std::vector<StoreCertInfo> out;
  forEachCert(store.get(), [&](const CERT_CONTEXT* c) {
    auto info = describeCert(derOf(c));
    if (!info) return true;  // certificates that do not parse are skipped
    info->HasPrivateKey = keyWithoutPrompt(c);
    out.push_back(std::move(*info));
    return true;
  });
  return out;
}

core::Result<Session> OpenSessionFromStoreCert(const Endpoints& where, const std::string& thumbprint) {
  auto want = decodeThumbprint(thumbprint);
  if (!want) return core::fail(core::wrapf(want.error(), "invalid thumbprint"));
  ASSIGN_OR_RETURN(auto store, openMyStore());
  Cert cert;
  forEachCert(store.get(), [&](const CERT_CONTEXT* c) {
    if (sha1(derOf(c)) != *want) return true;
    cert.reset(::CertDuplicateCertificateContext(c));
    return false;
  });
  if (!cert) return core::failf("certificate not found: {}", thumbprint);
  std::string der(derOf(cert.get()));
  if (!describeCert(der)) return core::failf("parse certificate: x509: malformed certificate");

  // Not silent: the key's provider may ask for a smart card's PIN.
  AcquiredKey key;
  BOOL callerFrees = FALSE;
  if (!::CryptAcquireCertificatePrivateKey(cert.get(), CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr, &key.handle,
                                           &key.keySpec, &callerFrees))
    return core::fail(core::Error::wrap("acquire private key", core::lastError("CryptAcquireCertificatePrivateKey")));
  key.callerFrees = callerFrees != FALSE;

  auto signer = std::make_shared<NcryptSigner>(key, isECKey(der));
  return sessionWithStoreKey(where, der, signer, [weak = std::weak_ptr<NcryptSigner>(signer)] {
    if (auto s = weak.lock()) s->release();
  });
}

}  // namespace norvane::spv
