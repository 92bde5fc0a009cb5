/*
 * Holds the Linux candidates for the module, built once on first call; the libeTPkcs11 names come
 * before libeToken.
 */
#include "spv/module_paths.h"

namespace norvane::spv {

const std::vector<std::string>& vendorModulePaths() {
  static const std::vector<std::string> paths = {
      "/usr/lib/libeTPkcs11.so", "/usr/lib64/libeTPkcs11.so", "/usr/lib/x86_64-linux-gnu/libeTPkcs11.so",
      "/usr/lib/libeToken.so",   "/usr/lib64/libeToken.so",
  };
  return paths;
}

}  // namespace norvane::spv
