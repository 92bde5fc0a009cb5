#pragma once
// Running a helper program from a test, and reading what fake programs
// record of their arguments.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"

namespace norvane::testutil {

// Runs argv[0] with argv in folder cwd, with this process's environment;
// its exit status, or -1 when it could not start or did not exit.
inline int runIn(std::vector<std::string> argv, const std::filesystem::path& cwd) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The texts of a file that holds each one followed by a NUL byte; none
// when the file is missing.
inline std::vector<std::string> readNulSeparated(const std::filesystem::path& file) {
  auto text = core::readFile(file);
  if (!text) return {};
  std::vector<std::string> out;
  std::string cur;
  for (char c : *text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace norvane::testutil
