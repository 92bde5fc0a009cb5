/*
 * Feeds getenv to readEnvironment, copying each value into a string and turning a null pointer
 * into "unset".
 */
#include <cstdlib>

#include "app/environment.h"

namespace norvane::app {

Environment readProcessEnvironment() {
  return readEnvironment([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

void unsetProcessVariable(const char* name) {
  ::unsetenv(name);
}

}  // namespace norvane::app
