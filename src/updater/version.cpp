#include "updater/updater.h"

#include <cstring>

namespace norvane::updater {

// The version lives behind a fixed marker in the executable so that a build
// can be restamped (a release pipeline, the update tests) without a rebuild.
extern "C" {
[[gnu::used]] const char norvane_version_stamp[48] = "NORVANE-VERSION:" NORVANE_VERSION;
}

std::string CurrentVersion() {
  const volatile char* p = norvane_version_stamp;
  std::string out;
  for (size_t i = sizeof("NORVANE-VERSION:") - 1; i < sizeof(norvane_version_stamp) && p[i] != '\0'; ++i) out += p[i];
  return out;
}

}  // namespace norvane::updater

namespace norvane::updater {

std::string DefaultHostURL() {
  return NORVANE_UPDATE_URL_DEFAULT;
}
bool DevBuildDefault() {
  return NORVANE_DEV_BUILD_DEFAULT != 0;
}

}  // namespace norvane::updater
