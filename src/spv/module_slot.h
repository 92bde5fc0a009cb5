#pragma once
// Which PKCS#11 module and slot reach the user's token: forced values, the
// user's settings, ANAF's DUK configuration file, the vendor's usual install
// paths, and finally a look at the module's slots (cached per process).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "spv/endpoints.h"

namespace norvane::spv {

// What a DUK configuration file yields.
struct PKCS11Config {
  std::string LibraryPath;      // absolute and lexically cleaned
  std::optional<int64_t> Slot;  // absent when the file names none
};

struct ModuleAndSlot {
  std::string modulePath;
  int64_t slot = 0;
};

// `forced` (the user's SPV_PKCS11_* variables) wins over the settings.
core::Result<ModuleAndSlot> DetermineModuleAndSlot(const config::PKCS11Settings& settings,
                                                   const ModuleOverrides& forced = {});

core::Result<PKCS11Config> ParseDUKConfig(const std::string& path);

// The first vendor module path that exists as a regular file, or "".
std::string DetectModulePath();

// Loads the module and returns the first slot holding a token.
core::Result<int64_t> DetectSlot(const std::string& modulePath);

// Decimal integer as the settings and the DUK file write it ("+3", "-1" too).
core::Result<int64_t> parseDecimal(std::string_view s);

// Tests only.
void setModuleCandidatesForTesting(std::optional<std::vector<std::string>> paths);
int detectSlotCountForTesting();

}  // namespace norvane::spv
