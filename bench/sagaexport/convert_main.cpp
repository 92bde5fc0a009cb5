// Runs "convert" exactly as `norvane convert` does, without the window parts.
#include <string>
#include <vector>

#include "sagaexport/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return norvane::sagaexport::RunConvert(args);
}
