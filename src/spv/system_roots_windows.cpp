#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include "spv/system_roots.h"

namespace norvane::spv {

bool addPlatformRoots(X509_STORE* store) {
  // The machine's and the user's trusted roots, as Windows itself would
  // verify a server.
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return true;
  const CERT_CONTEXT* c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(roots, c)) != nullptr) {
    const unsigned char* p = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);  // duplicates are harmless
      X509_free(x);
    }
  }
  ::CertCloseStore(roots, 0);
  return true;
}

}  // namespace norvane::spv
