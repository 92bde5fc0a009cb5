#include "app/convert_cli.h"

#include <cstdio>

namespace norvane::app {

int RunConvertCLI(const std::vector<std::string>&) {
  std::fprintf(stderr, "norvane convert: not available yet\n");
  return 2;
}

}  // namespace norvane::app
