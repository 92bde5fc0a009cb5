// A second launch in a process of its own: si_helper DIR ID ARGS...
// Exits 0 after handing the arguments over, 3 when it became the running
// instance itself, 1 on an error.
#include <cstdio>
#include <filesystem>

#include "shell/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  norvane::shell::LaunchRequest l;
  for (int i = 3; i < argc; ++i) l.args.push_back(argv[i]);
  l.cwd = std::filesystem::current_path().string();
  auto r = norvane::shell::SingleInstance::AcquireIn(argv[1], argv[2], l);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return *r ? 3 : 0;
}
