/*
 * Holds the Windows candidates for the module; the System32 DLL comes before the one under Program
 * Files.
 */
#include "spv/module_paths.h"

namespace norvane::spv {

const std::vector<std::string>& vendorModulePaths() {
  static const std::vector<std::string> paths = {
      "C:\\Windows\\System32\\eTPKCS11.dll",
      "C:\\Program Files\\SafeNet\\Authentication\\eToken\\eToken.dll",
  };
  return paths;
}

}  // namespace norvane::spv
