// A stand-in for programs the shell starts: record_args FILE ARGS... writes
// ARGS to FILE, each as UTF-8 followed by a NUL byte.
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "shell/command_line_windows.h"
#include "shell/process_arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = norvane::shell::processArguments(argc, argv);
  if (args.empty()) return 1;
  std::ofstream out(norvane::core::pathFromUtf8(args[0]), std::ios::binary);
  for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << '\0';
  return out ? 0 : 1;
}
