#pragma once
// Company names from ANAF's public VAT-payer registry, by fiscal code.
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace norvane::spv {

// The registry's address: NORVANE_REGISTRY_URL from the environment, else the
// build's setting. A bare origin ("https://host:port") gets the registry's
// fixed path appended.
std::string registryURL();

// One batch request for the first 100 codes; the result maps each code found
// (decimal, no prefix, no leading zeros) to its registered name. Codes that
// are not numbers, or not above 0, are not asked for.
core::Result<std::map<std::string, std::string>> LookupCompanyNames(const std::vector<std::string>& cifs);

}  // namespace norvane::spv
