#pragma once
// The probes read the program's variables themselves, as the program does
// at start-up, and hand them to the session.
#include <cstdlib>
#include <string>

#include "spv/endpoints.h"

namespace norvane::bench {

inline spv::Endpoints endpointsFromEnvironment() {
  auto v = [](const char* name) {
    const char* s = std::getenv(name);
    return std::string(s ? s : "");
  };
  spv::Endpoints e;
  e.spvURL = v("NORVANE_SPV_URL");
  e.extraCAFile = v("NORVANE_CA_FILE");
  e.nssDir = v("NSS_DB_DIR");
  e.pkcs11 = {v("SPV_PKCS11_MODULE"), v("SPV_PKCS11_SLOT"), v("SPV_PKCS11_CONFIG")};
  return e;
}

}  // namespace norvane::bench
