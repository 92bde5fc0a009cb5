#pragma once
// The conversion's command line run in-process, its streams caught, against
// a folder of the test's own.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "sagaexport/cli.h"

namespace norvane::sagaexport::clitest {

namespace fs = std::filesystem;

struct Run {
  int status;
  std::string out, err;
};

inline std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The configuration folder of the test running now.
inline fs::path gConfigDir;

inline Run run(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int st = sagaexport::RunConvert(args, out, err, {.typstPath = {}, .configDir = gConfigDir});
  return {st, drain(out), drain(err)};
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "in");
    gConfigDir = root_ / "cfg" / "norvane";
  }
  testutil::TempDir tmp_;
  fs::path root_;
};

}  // namespace norvane::sagaexport::clitest
