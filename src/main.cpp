#include <string>
#include <vector>

#include "app/app.h"
#ifdef _WIN32
#include "shell/command_line_windows.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The narrow argv holds the ANSI code page's text there; the wide command
  // line has every letter.
  (void)argc;
  (void)argv;
  std::vector<std::string> args = norvane::shell::processArguments();
#else
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  return norvane::app::Main(args);
}
