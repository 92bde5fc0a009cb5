/*
 * Leaves the store untouched and reports that files are needed.
 */
#include "spv/system_roots.h"

namespace norvane::spv {

bool addPlatformRoots(X509_STORE*) {
  return false;
}

}  // namespace norvane::spv
