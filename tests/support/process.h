#pragma once
// Running a helper program from a test, and reading what fake programs
// record of their arguments.
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/process.h"

namespace norvane::testutil {

// Runs argv[0] with argv in folder cwd, with this process's environment;
// its exit status, or -1 when it could not start or did not exit.
inline int runIn(std::vector<std::string> argv, const std::filesystem::path& cwd) {
  core::ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.stdoutMode = core::ProcessOptions::Stream::Inherit;
  o.stderrMode = core::ProcessOptions::Stream::Inherit;
  auto run = core::runProcess(core::Context::background(), o);
  return run && run->signal == 0 ? run->exitCode : -1;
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
