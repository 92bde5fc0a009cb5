/*
 * Copies argv[1] up to the end; with argc 0 the list is empty.
 */
#include "shell/process_arguments.h"

namespace norvane::shell {

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace norvane::shell
