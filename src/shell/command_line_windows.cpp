/*
 * Builds the argument list from the process's own wide command line rather than from the
 * parameters, converting each argument with core::narrow and skipping the program name.
 */
#include "shell/command_line_windows.h"
#include "shell/process_arguments.h"

#include "core/windows.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace norvane::shell {

std::vector<std::string> processArguments(int, char**) {
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(core::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace norvane::shell
