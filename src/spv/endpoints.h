#pragma once
// Where the SPV calls go, what they trust beyond the system's roots, and
// which token module the user forces: the program fills this once at
// start-up and hands it to whoever opens a session or asks the registry.
// Empty fields mean the build's settings (the usual case).
#include <string>

namespace norvane::spv {

// The PKCS#11 module, slot and DUK configuration file forced from outside the
// settings, as given (trimmed and parsed where they are used).
struct ModuleOverrides {
  std::string modulePath;
  std::string slot;
  std::string configPath;
};

struct Endpoints {
  std::string spvURL;       // the service's base address
  std::string registryURL;  // the VAT-payer registry (a bare origin gets its path)
  std::string extraCAFile;  // an extra trusted CA bundle; the system's roots stay trusted
  std::string nssDir;       // the user's certificate store (an NSS shared database folder)
  ModuleOverrides pkcs11;
};

}  // namespace norvane::spv
