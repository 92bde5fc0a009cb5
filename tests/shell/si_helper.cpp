// A second launch in a process of its own: si_helper DIR ID ARGS...
// Exits 0 after handing the arguments over, 3 when it became the running
// instance itself, 1 on an error.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "shell/single_instance.h"
#ifdef _WIN32
#include "shell/command_line_windows.h"
#include "shell/process_arguments.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The narrow argv is in the ANSI code page there.
  (void)argc;
  (void)argv;
  std::vector<std::string> args = norvane::shell::processArguments(argc, argv);
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  if (args.size() < 2) return 1;
  norvane::shell::LaunchRequest l;
  l.args.assign(args.begin() + 2, args.end());
  l.cwd = norvane::core::pathToUtf8(std::filesystem::current_path());
  auto r = norvane::shell::SingleInstance::AcquireIn(norvane::core::pathFromUtf8(args[0]), args[1], l);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return *r ? 3 : 0;
}
