// Runs "convert" exactly as `norvane convert` does, without the rest of the
// program, with the configuration folder the program would use.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.h"
#include "sagaexport/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  auto dirs = norvane::core::userDirs(env("HOME"), env("XDG_CONFIG_HOME"), env("XDG_DATA_HOME"));
  return norvane::sagaexport::RunConvert(args, stdout, stderr, {.configDir = dirs.config / "norvane"});
}
