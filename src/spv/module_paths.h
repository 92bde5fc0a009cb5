#pragma once
// Where SafeNet Authentication Client installs its PKCS#11 module on this
// platform, in the order they are tried.
#include <string>
#include <vector>

namespace norvane::spv {

const std::vector<std::string>& vendorModulePaths();

}  // namespace norvane::spv
