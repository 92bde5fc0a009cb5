#pragma once
// The roots the system trusts, where they are not files that libcurl's own
// settings name: on Windows, the certificates of the "ROOT" store.
// Elsewhere nothing is added and the caller reads the files.
#include <openssl/x509.h>

namespace norvane::spv {

// Adds the system's roots to `store`; false when this platform keeps them
// in files instead.
bool addPlatformRoots(X509_STORE* store);

}  // namespace norvane::spv
